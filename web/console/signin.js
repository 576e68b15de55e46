// The sign-in view: the token (when the server asks for one) and the agent's
// name, kept for this browser tab only.

import { el } from './dom.js';

// Renders the form into `root`. `needsToken`: whether the server refuses calls
// without one. `onSubmit({token, agent})` resolves to an error message or
// null; the form stays until it resolves to null.
export function renderSignIn(root, { needsToken, message, agent, onSubmit }) {
  const error = el('p', { class: 'error', role: 'alert', id: 'signin-error' }, message ?? '');
  const token = needsToken
    ? el('input', { id: 'token', name: 'token', type: 'password', autocomplete: 'off', required: true })
    : null;
  const name = el('input', {
    id: 'agent', name: 'agent', type: 'text', autocomplete: 'username',
    maxlength: 128, spellcheck: 'false',
  });
  name.value = agent ?? '';
  const submit = el('button', { type: 'submit', class: 'primary' }, 'Sign in');
  const form = el('form', { class: 'signin', 'aria-labelledby': 'signin-title' },
    el('h2', { id: 'signin-title' }, 'Sign in'),
    needsToken
      ? el('p', {}, 'This server requires the agents\' token.')
      : el('p', {}, 'This server needs no token: say who you are.'),
    token && el('label', { for: 'token' }, 'Token'),
    token,
    el('label', { for: 'agent' }, 'Your agent id'),
    name,
    el('p', { class: 'hint' }, 'With a personal token, the server names you and this field is filled in.'),
    error,
    submit,
  );
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    submit.disabled = true;
    error.textContent = '';
    const failure = await onSubmit({ token: token ? token.value.trim() : '', agent: name.value.trim() });
    submit.disabled = false;
    if (failure) {
      error.textContent = failure;
      (token ?? name).focus();
    }
  });
  root.replaceChildren(form);
  (token ?? name).focus();
}
