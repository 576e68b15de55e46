// The API client of the console: adds the bearer token to every call, never
// puts it in a URL, and turns every failure into an ApiError with a message
// an agent can read.

export class ApiError extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status; // 0: the server could not be reached
    this.code = code;
  }
}

const AGENT = '/api/v1/agent';
const TICKETS = '/api/v1/customer-service/tickets';

function describe(status, body) {
  const err = body && typeof body === 'object' ? body.error : null;
  if (err && typeof err.message === 'string') return { code: String(err.code ?? ''), message: err.message };
  if (status === 401) return { code: '', message: 'the token was not accepted' };
  if (status === 404) return { code: '', message: 'not found' };
  return { code: '', message: `the server answered ${status}` };
}

export function createClient(getToken) {
  async function call(method, path, params) {
    const url = new URL(path, window.location.origin);
    for (const [k, v] of Object.entries(params ?? {})) {
      if (v !== undefined && v !== null && v !== '') url.searchParams.set(k, String(v));
    }
    const headers = { Accept: 'application/json' };
    const token = getToken();
    if (token) headers.Authorization = `Bearer ${token}`;
    let res;
    try {
      res = await fetch(url, { method, headers, cache: 'no-store', credentials: 'omit' });
    } catch {
      throw new ApiError(0, '', 'the server cannot be reached');
    }
    const text = await res.text().catch(() => '');
    let body = null;
    try {
      body = text ? JSON.parse(text) : null;
    } catch {
      body = null;
    }
    if (!res.ok) {
      const { code, message } = describe(res.status, body);
      throw new ApiError(res.status, code, message);
    }
    return body;
  }

  const id = (s) => encodeURIComponent(s);
  return {
    whoami: () => call('GET', `${AGENT}/whoami`),
    tickets: (filter) => call('GET', `${AGENT}/tickets`, filter),
    history: (ticketId) => call('GET', `${AGENT}/tickets/${id(ticketId)}/history`),
    session: (sessionId) => call('GET', `${AGENT}/sessions/${id(sessionId)}`),
    ticket: (ticketId) => call('GET', `${TICKETS}/${id(ticketId)}`),
    stats: () => call('GET', `${TICKETS}/stats`),
    assign: (ticketId, agent) =>
      call('POST', `${TICKETS}/${id(ticketId)}/assign`, { agent_id: agent, actor_id: agent }),
    resolve: (ticketId, resolution, actor) =>
      call('POST', `${TICKETS}/${id(ticketId)}/resolve`, { resolution, actor_id: actor }),
    close: (ticketId, resolution, actor) =>
      call('POST', `${TICKETS}/${id(ticketId)}/close`, { resolution, actor_id: actor }),
  };
}
