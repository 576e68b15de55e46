// The API description's tools.
//
//   node tests/openapi/openapi.mjs build
//       writes docs/openapi.json from docs/openapi.yaml (the service
//       compiles the JSON in).
//   node tests/openapi/openapi.mjs check [--answers DIR]
//       fails unless docs/openapi.yaml is a valid OpenAPI 3.1 document and
//       docs/openapi.json is its conversion; with --answers, also unless
//       every answer recorded in DIR/*.jsonl by the end-to-end tests (one
//       JSON object a line: method, target, status, content_type,
//       request_id, body) is one the document describes: its route and
//       method, its status, an X-Request-ID, and a JSON body that
//       validates against the answer's schema.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import SwaggerParser from '@apidevtools/swagger-parser';
import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';
import YAML from 'yaml';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const yamlPath = path.join(root, 'docs', 'openapi.yaml');
const jsonPath = path.join(root, 'docs', 'openapi.json');

function converted() {
  return JSON.stringify(YAML.parse(fs.readFileSync(yamlPath, 'utf8')), null, 2) + '\n';
}

// The server's own plain-text answers, which no route writes.
const serverAnswers = new Set([301, 400, 404, 408, 413, 414, 431, 501]);

// The document's paths as matchers, the most specific first: fixed paths
// before templates, then more segments first. A parameter matches the rest
// of the path up to the next fixed part (ids may hold slashes, as the
// dispatchers read them).
function matchers(doc) {
  const out = Object.keys(doc.paths).map((template) => {
    const parts = template.split(/(\{[^}]+\})/).filter((p) => p !== '');
    const re = parts
      .map((p) => (p.startsWith('{') ? '(.+)' : p.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')))
      .join('');
    return {
      template,
      re: new RegExp(`^${re}$`),
      params: parts.filter((p) => p.startsWith('{')).length,
      segments: template.split('/').length,
    };
  });
  out.sort((a, b) => a.params - b.params || b.segments - a.segments);
  return out;
}

function checkAnswers(doc, dir) {
  const ajv = new Ajv2020({ strict: false, allErrors: true });
  addFormats(ajv);
  const routes = matchers(doc);
  const failures = [];
  let checked = 0;
  let skipped = 0;
  const files = fs.readdirSync(dir).filter((f) => f.endsWith('.jsonl'));
  for (const file of files) {
    const lines = fs.readFileSync(path.join(dir, file), 'utf8').split('\n');
    for (const line of lines) {
      if (line.trim() === '') continue;
      const a = JSON.parse(line);
      const where = `${a.method} ${a.target} -> ${a.status}`;
      const pathOnly = a.target.split('?')[0];
      const candidates = routes.filter((r) => r.re.test(pathOnly));
      const plain = (a.content_type || '').startsWith('text/plain') ||
                    (a.content_type || '').startsWith('text/html');
      if (candidates.length === 0 || (plain && serverAnswers.has(a.status))) {
        skipped++;
        continue;
      }
      if (!a.request_id) failures.push(`${where}: no X-Request-ID`);
      const method = a.method.toLowerCase();
      let route = candidates.find((r) => doc.paths[r.template][method]);
      let operation = route ? doc.paths[route.template][method] : undefined;
      if (!operation) {
        route = candidates[0];
        const item = doc.paths[route.template];
        // Routes that answer every method alike are described as GET.
        const get = item.get;
        const anyMethod = get && /every method/i.test(get.description || '');
        operation = anyMethod ? get : Object.values(item).find((op) => op.responses?.['405']);
        if (!operation) {
          failures.push(`${where}: ${route.template} describes no ${a.method}`);
          continue;
        }
      }
      const response = operation.responses[String(a.status)] || operation.responses.default;
      if (!response) {
        failures.push(`${where}: ${route.template} ${method} describes no ${a.status}`);
        continue;
      }
      checked++;
      const mediaType = (a.content_type || '').split(';')[0].trim();
      const content = response.content?.[mediaType];
      if (!content) {
        failures.push(`${where}: no ${mediaType || 'content type'} answer described`);
        continue;
      }
      if (mediaType !== 'application/json' || !content.schema) continue;
      let body;
      try {
        body = JSON.parse(a.body);
      } catch (e) {
        failures.push(`${where}: body is not JSON: ${e.message}`);
        continue;
      }
      const validate = ajv.compile(content.schema);
      if (!validate(body)) {
        failures.push(`${where}: ${ajv.errorsText(validate.errors)}; body ${a.body.slice(0, 300)}`);
      }
    }
  }
  return { failures, checked, skipped };
}

async function main() {
  const [command, ...args] = process.argv.slice(2);
  if (command === 'build') {
    fs.writeFileSync(jsonPath, converted());
    return 0;
  }
  if (command !== 'check') {
    console.error('usage: openapi.mjs build | check [--answers DIR]');
    return 2;
  }
  // validate() dereferences in place: it gets a copy of its own.
  await SwaggerParser.validate(YAML.parse(fs.readFileSync(yamlPath, 'utf8')));
  console.log('docs/openapi.yaml: a valid OpenAPI 3.1 document');
  if (fs.readFileSync(jsonPath, 'utf8') !== converted()) {
    console.error('docs/openapi.json is not the conversion of docs/openapi.yaml: run npm run openapi:build');
    return 1;
  }
  const at = args.indexOf('--answers');
  if (at < 0) return 0;
  const dir = args[at + 1];
  const doc = await SwaggerParser.dereference(JSON.parse(fs.readFileSync(jsonPath, 'utf8')));
  const { failures, checked, skipped } = checkAnswers(doc, dir);
  console.log(`answers: ${checked} checked against the document, ${skipped} outside it (server answers, unknown paths)`);
  if (checked === 0) failures.push(`no recorded answer in ${dir}`);
  for (const f of failures) console.error(`FAIL ${f}`);
  return failures.length === 0 ? 0 : 1;
}

main().then(
  (code) => process.exit(code),
  (err) => {
    console.error(err.message || err);
    process.exit(1);
  },
);
