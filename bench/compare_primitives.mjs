// Times in the reference protocol library (its current version, 0.103.0, from
// the test install under tests/node) the operations that
// bench/protocol/primitives_bench times in ours, and prints one JSON object:
// operation name -> [elapsed, processor] nanoseconds per call. The optional argument is the time
// given to each operation, in seconds (default 1).
// The reference library's JavaScript interface has no Kyber encapsulation
// or decapsulation, so those two rows time the independent round-3 package
// the tests use, and say so in their names. Nor has it ML-KEM-768: those rows
// time @noble/post-quantum, whose interface has no incremental form, so both
// steps of ours are set beside its whole encapsulation.
import { createRequire } from 'node:module';

const require = createRequire(new URL('../tests/node/package.json', import.meta.url));
const { PrivateKey, KEMKeyPair, Fingerprint } = require('libsignal-client-current');
const kyber = require('crystals-kyber');
const { ml_kem768 } = await import(
  new URL('../tests/node/node_modules/@noble/post-quantum/ml-kem.js', import.meta.url).href);

const seconds = Number(process.argv[2] ?? 1);

// Calls `op` repeatedly for at least `seconds`, after a short warm-up, and
// gives the elapsed and the processor time per call in nanoseconds (the
// latter of the whole process, its garbage collector's threads included).
function time(op) {
  for (let i = 0; i < 10; i++) op();
  let calls = 0;
  const start = process.hrtime.bigint();
  const cpuStart = process.cpuUsage();
  const budget = BigInt(Math.round(seconds * 1e9));
  let elapsed = 0n;
  while (elapsed < budget) {
    for (let i = 0; i < 10; i++) op();
    calls += 10;
    elapsed = process.hrtime.bigint() - start;
  }
  const cpu = process.cpuUsage(cpuStart);
  return [Number(elapsed) / calls, ((cpu.user + cpu.system) * 1e3) / calls];
}

const message = Buffer.from("a signed pre-key's serialized public key, 33 bytes");
const key = PrivateKey.generate();
const signature = key.sign(message);
const publicKey = key.getPublicKey();
if (!publicKey.verify(message, signature)) throw new Error('reference signature did not verify');

const [kyberPk, kyberSk] = kyber.KeyGen1024();
const [kyberCt] = kyber.Encrypt1024(kyberPk);

const mlkem = ml_kem768.keygen();
const mlkemSent = ml_kem768.encapsulate(mlkem.publicKey);

const localKey = PrivateKey.generate().getPublicKey();
const remoteKey = PrivateKey.generate().getPublicKey();
const localId = Buffer.from('0123456789abcdef0123456789abcdef');
const remoteId = Buffer.from('fedcba9876543210fedcba9876543210');

const results = {
  BM_KeyPairGenerate: time(() => PrivateKey.generate().getPublicKey()),
  BM_XEdDsaSign: time(() => key.sign(message)),
  // Its interface signs from the private key alone, working out the key's
  // Edwards form on every call; ours can keep that form for a key that signs often.
  'BM_XEdDsaSignPrepared (reference: sign from the private key)': time(() => key.sign(message)),
  BM_XEdDsaVerify: time(() => publicKey.verify(message, signature)),
  BM_Kyber1024KeyGen: time(() => KEMKeyPair.generate()),
  'BM_Kyber1024Encapsulate (crystals-kyber JS)': time(() => kyber.Encrypt1024(kyberPk)),
  'BM_Kyber1024Decapsulate (crystals-kyber JS)': time(() => kyber.Decrypt1024(kyberCt, kyberSk)),
  'BM_MlKem768KeyGen (noble JS)': time(() => ml_kem768.keygen()),
  'BM_MlKem768Encapsulate (noble JS)': time(() => ml_kem768.encapsulate(mlkem.publicKey)),
  'BM_MlKem768Encapsulate1 (noble JS, whole encapsulation)': time(() => ml_kem768.encapsulate(mlkem.publicKey)),
  'BM_MlKem768Encapsulate2 (noble JS, whole encapsulation)': time(() => ml_kem768.encapsulate(mlkem.publicKey)),
  'BM_MlKem768Decapsulate (noble JS)': time(() => ml_kem768.decapsulate(mlkemSent.cipherText, mlkem.secretKey)),
  BM_Fingerprint5200: time(() =>
    Fingerprint.new(5200, 2, localId, localKey, remoteId, remoteKey).displayableFingerprint().toString()),
};
console.log(JSON.stringify(results));
