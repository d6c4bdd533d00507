import { describe, expect, it, vi } from 'vitest';
import { PasswordProof, sdpFingerprint, serverPassword, type ProofBinding } from '../../src/lib/passwordProof';
import {
  PROOF_WAIT_MS,
  readProofMessage,
  UnattendedProof,
  type ProofMessage,
  type ProofSdps,
  type UnattendedProofHooks,
} from '../../src/rtc/unattendedProof';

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

  it.each<[string, boolean, string, string, ProofBinding]>([
    ['the same password', true, 'pass-1234', 'pass-1234', binding],
    ['another password', false, 'pass-1234', 'pass-12345', binding],
    [
      'a rewritten offer fingerprint',
      false,
      'pass-1234',
      'pass-1234',
      { ...binding, offerFingerprint: 'sha-256 ee:ff' },
    ],
    [
      'a rewritten answer fingerprint',
      false,
      'pass-1234',
      'pass-1234',
      { ...binding, answerFingerprint: 'sha-256 ee:ff' },
    ],
    ['another viewer id', false, 'pass-1234', 'pass-1234', { ...binding, viewerId: '777888999' }],
  ])('%s: accepted=%s', async (_name, ok, hostPassword, viewerPassword, viewerSees) => {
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

describe('the proof on the data channel', () => {
  const sdps = { offer: 'a=fingerprint:sha-256 AA:BB\r\n', answer: 'a=fingerprint:sha-256 CC:DD\r\n' };
  const hostSide = (hooks: Partial<UnattendedProofHooks> = {}) => {
    const failed = vi.fn();
    const proved = vi.fn();
    const proof = new UnattendedProof({
      myId: () => '111222333',
      hostPassword: () => 'pass-1234',
      proved,
      failed,
      ...hooks,
    });
    return { proof, failed, proved };
  };

  it('a viewer that never answers the challenge is refused once the wait is over', async () => {
    vi.useFakeTimers();
    try {
      const { proof, failed, proved } = hostSide();
      const sent: ProofMessage[] = [];
      proof.expect('444555666');
      proof.challenge('444555666', sdps, (m) => sent.push(m));
      await vi.advanceTimersByTimeAsync(PROOF_WAIT_MS - 1);
      expect(sent.map((m) => m.type)).toEqual(['auth-challenge']);
      expect(failed).not.toHaveBeenCalled();
      await vi.advanceTimersByTimeAsync(1);
      expect(failed).toHaveBeenCalledWith('444555666', 'host', false);
      expect(proved).not.toHaveBeenCalled();
    } finally {
      vi.useRealTimers();
    }
  });

  it.each<[string, Partial<UnattendedProofHooks>, ProofSdps]>([
    ['unattended access switched off meanwhile', { hostPassword: () => null }, sdps],
    ['no fingerprint in the answer', {}, { offer: sdps.offer, answer: 'v=0\r\n' }],
  ])('%s: refused at once', (_name, hooks, seen) => {
    const { proof, failed } = hostSide(hooks);
    proof.expect('444555666');
    proof.challenge('444555666', seen, () => {});
    expect(failed).toHaveBeenCalledWith('444555666', 'host', false);
  });

  it('host and viewer agree on the right password; proof messages are read strictly', async () => {
    const { proof: host, proved } = hostSide();
    const viewerFailed = vi.fn();
    const viewer = new UnattendedProof({
      myId: () => '444555666',
      hostPassword: () => null,
      proved: vi.fn(),
      failed: viewerFailed,
    });
    viewer.remember('111 222 333', 'pass-1234');
    const toViewer: ProofMessage[] = [];
    host.expect('444555666');
    host.challenge('444555666', sdps, (m) => toViewer.push(m));
    await vi.waitFor(() => expect(toViewer).toHaveLength(1));
    const toHost: ProofMessage[] = [];
    await viewer.onViewerMessage('111222333', readProofMessage(JSON.stringify(toViewer[0]))!, sdps, (m) =>
      toHost.push(m),
    );
    await host.onHostMessage('444555666', readProofMessage(toHost[0])!);
    expect(proved).toHaveBeenCalledWith('444555666');
    await viewer.onViewerMessage('111222333', toViewer[1], sdps, () => {});
    expect(viewerFailed).not.toHaveBeenCalled();
    expect([
      readProofMessage('{"type":"ping"}'),
      readProofMessage('{"type":"auth-x"}'),
      readProofMessage('{oops'),
    ]).toEqual([null, null, null]);
  });
});
