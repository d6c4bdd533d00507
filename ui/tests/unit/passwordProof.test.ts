import { describe, expect, it } from 'vitest';
import { PasswordProof, sdpFingerprint, serverPassword, type ProofBinding } from '../../src/lib/passwordProof';

const binding: ProofBinding = {
  hostId: '111222333',
  viewerId: '444555666',
  offerFingerprint: 'sha-256 aa:bb',
  answerFingerprint: 'sha-256 cc:dd',
};

/** Runs the whole exchange; true when each side accepted the other's confirmation. */
async function exchange(hostPassword: string, viewerPassword: string, hostSees = binding, viewerSees = binding) {
  const host = await PasswordProof.start('host', hostPassword, hostSees);
  const viewer = await PasswordProof.start('viewer', viewerPassword, viewerSees);
  const v = viewer.finish(host.share)!;
  const h = host.finish(viewer.share)!;
  return { hostAccepts: h.check(v.own), viewerAccepts: v.check(h.own) };
}

describe('the unattended password proof', () => {
  it('the server hears a derived value, never the password, bound to the host id', async () => {
    const derived = await serverPassword('e2e-pass-1', '111 222 333');
    expect(derived).toMatch(/^[0-9a-f]{64}$/);
    expect(derived).not.toContain('e2e-pass-1');
    expect(await serverPassword('e2e-pass-1', '111222333')).toBe(derived);
    expect(await serverPassword('e2e-pass-1', '999222333')).not.toBe(derived);
    expect(await serverPassword('', '111222333')).toBe('');
  });

  it.each<[string, string, string, ProofBinding, boolean]>([
    ['the same password', 'pass-1234', 'pass-1234', binding, true],
    ['another password', 'pass-1234', 'pass-12345', binding, false],
    [
      'a rewritten offer fingerprint',
      'pass-1234',
      'pass-1234',
      { ...binding, offerFingerprint: 'sha-256 ee:ff' },
      false,
    ],
    [
      'a rewritten answer fingerprint',
      'pass-1234',
      'pass-1234',
      { ...binding, answerFingerprint: 'sha-256 ee:ff' },
      false,
    ],
    ['another viewer id', 'pass-1234', 'pass-1234', { ...binding, viewerId: '777888999' }, false],
  ])('%s: accepted=%s', async (_name, hostPassword, viewerPassword, viewerSees, ok) => {
    const r = await exchange(hostPassword, viewerPassword, binding, viewerSees);
    expect(r).toEqual({ hostAccepts: ok, viewerAccepts: ok });
  });

  it('refuses shares that are no valid point, and confirmations of the wrong form', async () => {
    const host = await PasswordProof.start('host', 'pass-1234', binding);
    expect(host.finish('')).toBeNull();
    expect(host.finish('AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA')).toBeNull(); // the identity
    expect(host.finish('not base64 at all!')).toBeNull();
    const viewer = await PasswordProof.start('viewer', 'pass-1234', binding);
    const h = host.finish(viewer.share)!;
    expect([h.check(undefined), h.check(''), h.check(h.own), h.check(42)]).toEqual([false, false, false, false]);
  });

  it('reads the DTLS fingerprint of an SDP', () => {
    expect(sdpFingerprint('v=0\r\na=fingerprint:SHA-256 AB:CD:EF\r\na=setup:actpass\r\n')).toBe('sha-256 ab:cd:ef');
    expect(sdpFingerprint('v=0\r\n')).toBe('');
    expect(sdpFingerprint(null)).toBe('');
  });
});
