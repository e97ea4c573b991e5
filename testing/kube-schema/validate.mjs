// Checks Kubernetes objects against the schemas of their kinds.
//
//   node validate.mjs <node_modules directory> <documents.json>
//
// documents.json holds [{"name": ..., "doc": {...}}, ...]. Each document is
// checked with the kubernetes-models class of its apiVersion and kind, and
// strictly: a field the schema does not know (a misspelt key, which the
// API server would drop without a word) is an error too. The audit policy,
// which the package does not model, is checked against the schema below. One line per problem on standard
// output; the exit status is 1 when there is any.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';

const [modulesDir, documentsFile] = process.argv.slice(2);
const require = createRequire(join(modulesDir, 'resolver.js'));
const Ajv = require('ajv');

// Field names and types of the kinds kubernetes-models lacks.
const str = { type: 'string' };
const strList = { type: 'array', items: str };
const strict = (properties, required = []) => ({ type: 'object', additionalProperties: false, properties, required });
const groupResources = strict({ group: str, resources: strList, resourceNames: strList });
const extraSchemas = {
  'audit.k8s.io/v1/Policy': strict({
    apiVersion: str, kind: str, metadata: { type: 'object' },
    omitStages: { type: 'array', items: { enum: ['RequestReceived', 'ResponseStarted', 'ResponseComplete', 'Panic'] } },
    rules: {
      type: 'array',
      items: strict({
        level: { enum: ['None', 'Metadata', 'Request', 'RequestResponse'] },
        users: strList, userGroups: strList, verbs: strList,
        resources: { type: 'array', items: groupResources },
        namespaces: strList, nonResourceURLs: strList,
        omitStages: { type: 'array', items: { enum: ['RequestReceived', 'ResponseStarted', 'ResponseComplete', 'Panic'] } },
      }, ['level']),
    },
  }, ['apiVersion', 'kind', 'rules']),
};
const ajv = new Ajv({ allErrors: true, strict: false });
const extraValidators = Object.fromEntries(Object.entries(extraSchemas).map(([k, s]) => [k, ajv.compile(s)]));

// A copy of value whose objects record which of their fields are read: the
// schema's validator reads every field it knows and no other.
function tracked(value, path, objects) {
  if (Array.isArray(value)) return value.map((v, i) => tracked(v, `${path}[${i}]`, objects));
  if (value === null || typeof value !== 'object') return value;
  const read = new Set();
  const target = {};
  for (const [k, v] of Object.entries(value)) target[k] = tracked(v, `${path}.${k}`, objects);
  objects.push({ path, keys: Object.keys(value), values: value, read });
  return new Proxy(target, {
    get(t, k, r) {
      if (typeof k === 'string') read.add(k);
      return Reflect.get(t, k, r);
    },
  });
}

// The OpenAPI extensions of a custom resource's schema (JSONSchemaProps),
// which kubernetes-models' copy of the schema leaves out; each with the
// check of its value.
const isStringList = (v) => Array.isArray(v) && v.every((s) => typeof s === 'string');
const schemaExtensions = {
  'x-kubernetes-preserve-unknown-fields': (v) => typeof v === 'boolean',
  'x-kubernetes-embedded-resource': (v) => typeof v === 'boolean',
  'x-kubernetes-int-or-string': (v) => typeof v === 'boolean',
  'x-kubernetes-list-map-keys': isStringList,
  'x-kubernetes-list-type': (v) => ['atomic', 'set', 'map'].includes(v),
  'x-kubernetes-map-type': (v) => ['granular', 'atomic'].includes(v),
  'x-kubernetes-validations': (v) => Array.isArray(v) && v.every((r) => r && typeof r.rule === 'string'),
};
// Fields whose schema kubernetes-models drops together with the schemas'
// documentation (the field is named "description"), by kind and path; each
// with the check of its value.
const droppedFields = {
  'scheduling.k8s.io/v1/PriorityClass': { '.description': (v) => typeof v === 'string' },
};
// Whether an object at path is a custom resource's schema or part of one.
const inCustomResourceSchema = (path) => /\.openAPIV3Schema(\.|\[|$)/.test(path);

function modelClass(apiVersion, kind) {
  if (!/^([a-z0-9.-]+\/)?v[0-9a-z]+$/.test(apiVersion)) return undefined;
  if (!apiVersion.includes('/') && apiVersion !== 'v1') return undefined;
  try {
    return require(`kubernetes-models/${apiVersion}`)[kind];
  } catch {
    return undefined;
  }
}

const problems = [];
for (const { name, doc } of JSON.parse(readFileSync(documentsFile, 'utf8'))) {
  const where = `${name}: ${doc?.apiVersion}/${doc?.kind}`;
  if (!doc || typeof doc.apiVersion !== 'string' || typeof doc.kind !== 'string') {
    problems.push(`${name}: not a Kubernetes object (apiVersion and kind are required)`);
    continue;
  }
  const extra = extraValidators[`${doc.apiVersion}/${doc.kind}`];
  if (extra) {
    if (!extra(doc)) for (const e of extra.errors) problems.push(`${where}: ${e.instancePath || '/'} ${e.message}${e.params?.additionalProperty ? ` (${e.params.additionalProperty})` : ''}`);
    continue;
  }
  const Model = modelClass(doc.apiVersion, doc.kind);
  if (!Model) {
    problems.push(`${where}: no schema for this kind`);
    continue;
  }
  const objects = [];
  try {
    Model.prototype.validate.call(tracked(new Model(doc).toJSON(), '', objects));
  } catch (e) {
    problems.push(`${where}: ${e.message}`);
    continue;
  }
  for (const o of objects) {
    // The validator looks up every field its schema knows, present or not;
    // an object it never looked into is one the schema leaves open (such
    // as a custom resource schema's "items", which may be a schema or a
    // list of them), and has no fields to check against.
    if (o.read.size === 0) continue;
    for (const k of o.keys) {
      if (o.read.has(k)) continue;
      const dropped = droppedFields[`${doc.apiVersion}/${doc.kind}`]?.[`${o.path}.${k}`];
      if (dropped) {
        if (!dropped(o.values[k])) problems.push(`${where}: ${o.path}.${k}: not a valid value`);
        continue;
      }
      const extension = inCustomResourceSchema(o.path) && schemaExtensions[k];
      if (!extension) {
        problems.push(`${where}: unknown field ${o.path}.${k}`);
      } else if (!extension(o.values[k])) {
        problems.push(`${where}: ${o.path}.${k}: not a valid value`);
      }
    }
  }
}
for (const p of problems) console.log(p);
process.exit(problems.length ? 1 : 0);
