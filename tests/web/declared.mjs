// What the SDK's type declarations (sip-phone-sdk.d.ts) say the phone sends,
// read with the TypeScript compiler: a payload is walked member by member
// against the declared type of its event, so that every event and field a
// real session carries can be checked against the declarations.
//
//   const d = declarations();
//   d.undeclared('call.ringing', payload)  // ['call.ringing.call.foo', ...]
//   d.codes                                // the members of SipErrorCode

import path from 'node:path';

import { assetsDir, need } from './harness.mjs';

export function declarations(file = path.join(assetsDir, 'sdk', 'sip-phone-sdk.d.ts')) {
  const ts = need('typescript');
  const program = ts.createProgram([file], { strict: true, noEmit: true, types: [], lib: ['lib.es2020.d.ts', 'lib.dom.d.ts'] });
  const checker = program.getTypeChecker();
  const source = program.getSourceFile(file);
  const exported = checker.getExportsOfModule(checker.getSymbolAtLocation(source));
  const declared = (name) => {
    const s = exported.find((x) => x.name === name);
    if (!s) throw new Error(`${name} is not declared in ${file}`);
    return checker.getDeclaredTypeOfSymbol(s);
  };
  const typeOf = (symbol) => checker.getTypeOfSymbolAtLocation(symbol, source);
  const F = ts.TypeFlags;

  // Appends to `out` every path of `value` that the type does not declare,
  // or declares as another kind of value.
  function walk(type, value, where, out) {
    if (value === null || value === undefined) return;
    if (type.flags & (F.Any | F.Unknown)) return;
    const parts = (type.isUnion() ? type.types : [type]).filter((t) => !(t.flags & (F.Null | F.Undefined)));
    if (Array.isArray(value)) {
      const list = parts.find((t) => checker.isArrayType(t));
      if (!list) return void out.push(`${where} (a list)`);
      const item = checker.getTypeArguments(list)[0];
      value.forEach((v, i) => walk(item, v, `${where}[${i}]`, out));
      return;
    }
    if (typeof value === 'object') {
      const objects = parts.filter((t) => t.flags & (F.Object | F.Intersection) && !checker.isArrayType(t));
      if (!objects.length) return void out.push(`${where} (an object)`);
      for (const [k, v] of Object.entries(value)) {
        const member = objects.map((t) => checker.getPropertyOfType(t, k)).find(Boolean);
        if (member) {
          walk(typeOf(member), v, `${where}.${k}`, out);
          continue;
        }
        const index = objects.map((t) => checker.getIndexTypeOfType(t, ts.IndexKind.String)).find(Boolean);
        if (index) walk(index, v, `${where}.${k}`, out);
        else out.push(`${where}.${k}`);
      }
      return;
    }
    const kinds = { string: F.StringLike, number: F.NumberLike, boolean: F.BooleanLike };
    if (!parts.some((t) => t.flags & kinds[typeof value])) out.push(`${where} (${typeof value} ${JSON.stringify(value)})`);
  }

  const events = declared('SipEventMap');
  const codes = declared('SipErrorCode');
  return {
    codes: (codes.isUnion() ? codes.types : [codes]).map((t) => t.value),
    undeclared(event, payload) {
      const member = events.getProperty(event);
      if (!member) return [`${event} (no such event)`];
      const out = [];
      walk(typeOf(member), payload, event, out);
      return out;
    },
  };
}
