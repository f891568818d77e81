// Build-time only: two edits to libsodium's emscripten build, each of which throws when the
// library no longer has the expected shape, so an update cannot pass unnoticed.
//
// stripBackupModule removes the asm.js fallback ("backup module"). The page and its worker
// always run the wasm module (the web view has WebAssembly), so the fallback is ~780 KB parsed
// at every start for nothing. Without wasm the library's ready promise now rejects, and the
// page says so ("Crypto module init error").
const HEAD = 'C.useBackupModule=function(){';
const STUB = 'C.useBackupModule=function(){return Promise.reject(new Error("WebAssembly is required"))}';

// Index just past the "}" closing the "{" at `open`; strings, template literals (with their
// ${} parts), regular expressions and comments are skipped.
function closingBrace(src, open) {
  let depth = 0;
  let i = open;
  let prev = '';
  const holes = []; // depths at which a template's ${ } part resumes the template
  const regexMayStart = () => prev === '' || /[(,=:[!&|?{};+\-*%<>~^]$/.test(prev) ||
    /(^|[^\w$])(return|typeof|case|do|else|in|of|new|delete|void|throw)$/.test(prev);
  const skipTemplate = () => { // from inside a template to its end or its next ${
    for (;;) {
      const d = src[i];
      if (d === undefined) throw new Error('unterminated template');
      if (d === '\\') { i += 2; continue; }
      if (d === '`') { i++; return; }
      if (d === '$' && src[i + 1] === '{') { i += 2; holes.push(depth); depth++; return; }
      i++;
    }
  };
  while (i < src.length) {
    const c = src[i];
    if (c === '"' || c === "'") {
      let j = i + 1;
      while (src[j] !== c) { if (src[j] === '\\') j++; j++; }
      i = j + 1; prev = 'x'; continue;
    }
    if (c === '`') { i++; skipTemplate(); prev = 'x'; continue; }
    if (c === '/' && src[i + 1] === '/') { i = src.indexOf('\n', i); continue; }
    if (c === '/' && src[i + 1] === '*') { i = src.indexOf('*/', i) + 2; continue; }
    if (c === '/' && regexMayStart()) {
      let j = i + 1;
      let inClass = false;
      for (;;) {
        const d = src[j];
        if (d === '\\') { j += 2; continue; }
        if (d === '[') inClass = true;
        else if (d === ']') inClass = false;
        else if (d === '/' && !inClass) break;
        j++;
      }
      j++;
      while (/[a-z]/.test(src[j])) j++;
      i = j; prev = 'x'; continue;
    }
    if (c === '{') depth++;
    if (c === '}') {
      depth--;
      if (holes.length && holes[holes.length - 1] === depth) {
        holes.pop(); i++; skipTemplate(); prev = 'x'; continue;
      }
      if (depth === 0) return i + 1;
    }
    if (!/\s/.test(c)) prev = /[\w$]/.test(c) && /[\w$]$/.test(prev) ? prev + c : c;
    i++;
  }
  throw new Error('unbalanced braces');
}

// The source without the fallback.
export function stripBackupModule(src) {
  const at = src.indexOf(HEAD);
  if (at < 0 || src.indexOf(HEAD, at + 1) >= 0) throw new Error('libsodium: backup module not found once');
  const end = closingBrace(src, at + HEAD.length - 1);
  if (!src.startsWith(';var ', end)) throw new Error('libsodium: unexpected text after the backup module');
  return src.slice(0, at) + STUB + src.slice(end);
}

// The wasm module is embedded as base64 and decoded by a JS loop (95,000 rounds at every
// start). Where the engine has its own decoder (Uint8Array.fromBase64), use it: about 15 ms
// sooner to Ready in the web view. The loop stays for engines without one.
const DECODER = /=>\{if\([\w$]+\)\{var [\w$]+=Buffer\.from\(([\w$]+),"base64"\);/g;

export function useNativeBase64(src) {
  const found = [...src.matchAll(DECODER)];
  if (found.length !== 1) throw new Error('libsodium: base64 decoder of the wasm module not found once');
  const m = found[0];
  const at = m.index + 3; // just inside the arrow function's body
  const arg = m[1];
  return src.slice(0, at) + `if(Uint8Array.fromBase64)return Uint8Array.fromBase64(${arg});` + src.slice(at);
}
