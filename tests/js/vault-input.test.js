'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadVault, CHEAP } = require('./_load-vault.js');

const PHRASE = 'brave-cloud-drum-east-07';
const MESSAGE = 'the key is under the blue pot';
const BEGIN = '----- BEGIN KAL-MORP-TZ VAULT -----';
const END = '----- END KAL-MORP-TZ VAULT -----';

let V, sodium, vault;
test.before(async () => {
  ({ V, sodium } = await loadVault());
  vault = V.encryptVault(Object.assign({ plaintext: MESSAGE, password: PHRASE, mode: 'share' }, CHEAP));
});

function b64(bytes) {
  return sodium.to_base64(bytes, sodium.base64_variants.URLSAFE_NO_PADDING);
}

function unb64(text) {
  return sodium.from_base64(text, sodium.base64_variants.URLSAFE_NO_PADDING);
}

test('single-line form is the prefix and the base64url of the canonical JSON', () => {
  const line = V.copyVaultText(vault);
  assert.ok(line.startsWith('KAL-VAULT-V2.'));
  assert.doesNotMatch(line, /[=\s+/]/);
  assert.equal(Buffer.from(unb64(line.slice(13))).toString('utf8'), V.canonicalJSON(vault));

  const v1 = V.encryptVaultV1(Object.assign({ plaintext: MESSAGE, password: PHRASE, mode: 'self' }, CHEAP));
  assert.ok(V.copyVaultText(v1).startsWith('KAL-VAULT-V1.'));
});

test('every pasted form of an envelope opens the same message', () => {
  const fileForm = JSON.stringify(vault, null, 2);
  const line = V.copyVaultText(vault);
  const sheet = V.buildRecoverySheet(vault, 'vault-2024-01-01.vault.json', V.computeEnvelopeId(vault));
  const sheetFromBegin = sheet.slice(sheet.indexOf(BEGIN));
  // A sheet whose listing was edited still opens: only the marked block is read.
  const sheetEdited = sheet.replace(/Box style:.*/, 'Box style:         scribbled over');
  const forms = [
    ['file form', fileForm],
    ['file form with surrounding blank lines', '\n\n  ' + fileForm + '\n\t\n'],
    ['single line', line],
    ['single line with V1 prefix carrying V2', 'KAL-VAULT-V1.' + line.slice(13)],
    ['single line with trailing newline', line + '\r\n'],
    ['recovery sheet', sheet],
    ['recovery sheet without the lines above BEGIN', sheetFromBegin],
    ['edited recovery sheet', sheetEdited],
    ['END before the sheet, then a whole sheet', END + '\n' + sheet],
  ];
  for (const [name, text] of forms) {
    const parsed = V.parseVaultInput(text);
    assert.equal(parsed.schema, 'KAL-MORP-TZ-VAULT-V2', name);
    assert.equal(V.decryptVault({ vault: parsed, password: PHRASE }), MESSAGE, name);
  }
});

test('parseVaultInput refuses what is not a vault with the documented texts', () => {
  const fileForm = JSON.stringify(vault, null, 2);
  const NOT_PARSED = 'Could not parse vault. Drop the .vault.json file or the recovery sheet .txt file.';
  const cases = [
    ['empty', '', 'Paste a vault first'],
    ['white space only', ' \n\t ', 'Paste a vault first'],
    ['END before BEGIN falls through to plain JSON',
      END + '\n' + fileForm + '\n' + BEGIN, NOT_PARSED],
    ['BEGIN without END falls through', BEGIN + '\n' + fileForm, NOT_PARSED],
    ['broken JSON between the markers', 'notes\n' + BEGIN + '\n{"schema":\n' + END, 
      'Recovery sheet found but the embedded vault JSON is malformed'],
    ['single line with padding', 'KAL-VAULT-V2.' + b64(Buffer.from('{}')) + '=',
      'Vault text format is invalid'],
    ['single line with a foreign character', 'KAL-VAULT-V2.e30*', 'Vault text format is invalid'],
    ['plain text', 'hello there', NOT_PARSED],
  ];
  for (const [name, text, message] of cases) {
    assert.throws(() => V.parseVaultInput(text), { message }, name);
  }
  // Inside the single-line form, the decoder's and JSON parser's own errors come through.
  assert.throws(() => V.parseVaultInput('KAL-VAULT-V2.' + b64(new Uint8Array([0x7b, 0xff, 0x7d]))),
    TypeError);
  assert.throws(() => V.parseVaultInput('KAL-VAULT-V2.' + b64(Buffer.from('{"a":'))), SyntaxError);
});

test('JSON that is not a vault is refused by the schema check after parsing', () => {
  for (const [text, shown] of [['{"schema":"YOL-SEAL-V1","x":1}', 'YOL-SEAL-V1'], ['{}', 'undefined']]) {
    const parsed = V.parseVaultInput(text);
    assert.throws(() => V.decryptVault({ vault: parsed, password: PHRASE }), {
      message: `Unsupported vault schema: "${shown}" (expected KAL-MORP-TZ-VAULT-V2 or KAL-MORP-TZ-VAULT-V1)`,
    });
  }
  assert.throws(() => V.decryptVault({ vault: V.parseVaultInput('[1,2]'), password: PHRASE }),
    { message: 'Vault malformed: not an object' });
});
