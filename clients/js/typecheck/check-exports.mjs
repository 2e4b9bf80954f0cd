// Compares what tessamoor.d.ts declares with what tessamoor.js exports at run time: the same value names,
// classes declared as classes and functions as functions, constants of the declared literal value. tsc
// checks usage.ts against the declarations; this checks the declarations against the module.
//
//   node check-exports.mjs PATH/tessamoor.d.ts PATH/tessamoor.js   (with typescript installed beside this file)
import ts from 'typescript';
import { resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

const [declarations, implementation] = process.argv.slice(2).map((p) => resolve(p));
const program = ts.createProgram([declarations], { noEmit: true, strict: true, lib: ['lib.es2022.d.ts', 'lib.dom.d.ts'] });
const checker = program.getTypeChecker();
const source = program.getSourceFile(declarations);
const declared = new Map();
for (const symbol of checker.getExportsOfModule(checker.getSymbolAtLocation(source))) {
  const f = symbol.flags;
  if (f & ts.SymbolFlags.Class) declared.set(symbol.name, { kind: 'class' });
  else if (f & ts.SymbolFlags.Function) declared.set(symbol.name, { kind: 'function' });
  else if (f & ts.SymbolFlags.Variable) {
    const type = checker.getTypeOfSymbolAtLocation(symbol, source);
    declared.set(symbol.name, { kind: 'constant', value: type.isLiteral() ? type.value : undefined });
  }
}
const module = await import(pathToFileURL(implementation).href);
const faults = [];
for (const name of new Set([...declared.keys(), ...Object.keys(module)])) {
  const d = declared.get(name);
  if (!d) { faults.push(`${name}: exported by tessamoor.js, not declared`); continue; }
  if (!(name in module)) { faults.push(`${name}: declared, not exported by tessamoor.js`); continue; }
  const value = module[name];
  const kind = typeof value === 'function' ? (/^class\b/.test(Function.prototype.toString.call(value)) ? 'class' : 'function')
    : 'constant';
  if (kind !== d.kind) faults.push(`${name}: declared a ${d.kind}, is a ${kind}`);
  else if (kind === 'constant' && d.value !== value) faults.push(`${name}: declared ${d.value}, is ${value}`);
}
for (const fault of faults) console.error(`check-exports: ${fault}`);
console.log(`check-exports: ${declared.size} declared exports, ${faults.length} faults`);
process.exitCode = faults.length ? 1 : 0;
