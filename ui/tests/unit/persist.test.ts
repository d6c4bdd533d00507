import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { appStore, defaultSettings, effectivePassword, flushSaves, initAppStore } from '../../src/stores/appStore';
import { keyringStatus, resetSecretsForTests } from '../../src/lib/secrets';
import { FULL_RIGHTS } from '../../src/rtc/sessionRights';
import { resetRuntimeForTests } from '../../src/lib/runtime';

const DEFAULT_WS = 'ws://127.0.0.1:8080/ws';

function stored(): Record<string, any> {
  return JSON.parse(localStorage.getItem('veltrun-state') ?? 'null');
}

async function deleteKeyStore() {
  resetSecretsForTests();
  await new Promise<void>((resolve) => {
    const req = indexedDB.deleteDatabase('veltrun-secrets');
    req.onsuccess = req.onerror = req.onblocked = () => resolve();
  });
}

beforeEach(async () => {
  await flushSaves();
  localStorage.clear();
  await deleteKeyStore();
});

describe('identity and the stored record', () => {
  it('first run creates an identity and stores it before returning, with no secret in clear text', async () => {
    await initAppStore(DEFAULT_WS);
    const s = appStore.getState();
    expect(s.myId).toMatch(/^\d{3} \d{3} \d{3}$/);
    expect(s.myPassword).toMatch(/^[a-z2-9]{8}$/);
    const text = localStorage.getItem('veltrun-state')!;
    const rec = JSON.parse(text);
    expect(rec.myId).toBe(s.myId);
    expect(rec.recentPeers).toEqual([]);
    expect(rec.settings).toBeNull();
    expect(rec.myPassword.sealed).toBe('aes-gcm-v1');
    expect(text).not.toContain(s.myPassword);
    // New devices have no secret key: their id is bound to the signing key, made on first use.
    expect(s.deviceKey).toBe('');
    appStore.getState().setSigningKey('{"kty":"OKP","crv":"Ed25519","d":"private-part","x":"public-part"}');
    await flushSaves();
    const sealed = localStorage.getItem('veltrun-state')!;
    expect(JSON.parse(sealed).signingKey.sealed).toBe('aes-gcm-v1');
    expect(sealed).not.toContain('private-part');
  });

  it('a reload reads the sealed record back unchanged', async () => {
    await initAppStore(DEFAULT_WS);
    const first = appStore.getState();
    const ident = { myId: first.myId, myPassword: first.myPassword, deviceKey: first.deviceKey };
    appStore.setState({ myId: '', myPassword: '', deviceKey: '' });
    await initAppStore(DEFAULT_WS);
    const again = appStore.getState();
    expect({ myId: again.myId, myPassword: again.myPassword, deviceKey: again.deviceKey }).toEqual(ident);
  });

  it('a legacy plain-text record moves to the new key, is read, and is sealed at the next save', async () => {
    const legacy = {
      myId: '123 456 789',
      myPassword: 'abcd2345',
      recentPeers: [
        { id: '987654321', name: 'Office', platform: 'Win32', lastSeen: '방금', online: true, favorite: false },
      ],
      settings: { allowUnattended: true, unattendedPassword: 'open-sesame', displayQuality: 'low', extra: 1 },
      somethingElse: 'kept',
    };
    localStorage.setItem('palomark-dido-state', JSON.stringify(legacy));
    await initAppStore(DEFAULT_WS);
    expect(localStorage.getItem('palomark-dido-state')).toBeNull();
    const s = appStore.getState();
    expect(s.myId).toBe('123 456 789');
    expect(s.myPassword).toBe('abcd2345');
    expect(s.recentPeers.map((p) => p.name)).toEqual(['Office']);
    expect(s.settings).toMatchObject({
      allowUnattended: true,
      unattendedPassword: 'open-sesame',
      displayQuality: 'low',
      clipboardSync: true,
      signalingServer: DEFAULT_WS,
    });
    expect(effectivePassword(s.settings)).toBe('open-sesame');

    await flushSaves();
    const text = localStorage.getItem('veltrun-state')!;
    expect(text).not.toContain('abcd2345');
    expect(text).not.toContain('open-sesame');
    expect(stored().somethingElse).toBe('kept');
  });

  it.each([
    ['unparsable text', '{not json'],
    ['an array', '[]'],
    ['an id that is not nine digits', JSON.stringify({ myId: '12 34', myPassword: 'x' })],
  ])('%s counts as no record: a new identity is written', async (_n, text) => {
    localStorage.setItem('veltrun-state', text);
    await initAppStore(DEFAULT_WS);
    expect(appStore.getState().myId).toMatch(/^\d{3} \d{3} \d{3}$/);
    expect(stored().myId).toBe(appStore.getState().myId);
  });

  it('a sealed secret whose key was lost is replaced, the id is kept', async () => {
    await initAppStore(DEFAULT_WS);
    const { myId, myPassword } = appStore.getState();
    await deleteKeyStore();
    await initAppStore(DEFAULT_WS);
    expect(appStore.getState().myId).toBe(myId);
    expect(appStore.getState().myPassword).not.toBe(myPassword);
    expect(appStore.getState().myPassword).toMatch(/^[a-z2-9]{8}$/);
  });
});

describe('store actions and deferred saves', () => {
  beforeEach(async () => {
    await initAppStore(DEFAULT_WS);
    await flushSaves();
  });

  it('changes made in one turn are saved together after it', async () => {
    const before = localStorage.getItem('veltrun-state');
    appStore.getState().updateSettings({ maxBandwidthMbps: 3 });
    appStore
      .getState()
      .addRecentPeer({ id: '111 222 333', name: 'A', platform: 'Linux', online: true, favorite: false });
    expect(localStorage.getItem('veltrun-state')).toBe(before); // nothing written synchronously
    await flushSaves();
    const rec = stored();
    expect(rec.settings.maxBandwidthMbps).toBe(3);
    expect(rec.recentPeers[0]).toEqual({
      id: '111222333',
      name: 'A',
      platform: 'Linux',
      online: true,
      favorite: false,
      lastSeen: '방금',
    });
  });

  it('recent peers: a repeated id moves to the front, at most 20 are kept', async () => {
    const add = (i: number) =>
      appStore
        .getState()
        .addRecentPeer({ id: String(100000000 + i), name: `P${i}`, platform: 'Linux', online: true, favorite: false });
    for (let i = 0; i < 25; i++) add(i);
    add(10);
    const ids = appStore.getState().recentPeers.map((p) => p.name);
    expect(ids).toHaveLength(20);
    expect(ids[0]).toBe('P10');
    expect(ids.filter((n) => n === 'P10')).toHaveLength(1);
    expect(ids).not.toContain('P4');
  });

  it('the unattended password is stored sealed and the effective password follows the switch', async () => {
    appStore.getState().updateSettings({ unattendedPassword: 'pa55word' });
    expect(effectivePassword(appStore.getState().settings)).toBe('');
    appStore.getState().updateSettings({ allowUnattended: true });
    expect(effectivePassword(appStore.getState().settings)).toBe('pa55word');
    await flushSaves();
    expect(localStorage.getItem('veltrun-state')).not.toContain('pa55word');
    appStore.getState().updateSettings({ allowUnattended: false });
    expect(appStore.getState().settings.unattendedPassword).toBe('pa55word');
    expect(effectivePassword(appStore.getState().settings)).toBe('');
  });

  it("the home card and Settings edit one password; an older record's device password becomes it", async () => {
    appStore.getState().setMyPassword('home-pass');
    expect(appStore.getState().settings.unattendedPassword).toBe('home-pass');
    appStore.getState().updateSettings({ unattendedPassword: 'settings-pass' });
    expect(appStore.getState().myPassword).toBe('settings-pass');
    appStore.getState().refreshPassword();
    const fresh = appStore.getState().settings.unattendedPassword;
    expect(fresh).toMatch(/^[a-z2-9]{8}$/);
    expect(appStore.getState().myPassword).toBe(fresh);
    localStorage.setItem(
      'veltrun-state',
      JSON.stringify({ myId: '123456789', myPassword: 'older234', settings: { allowUnattended: true } }),
    );
    await initAppStore(DEFAULT_WS);
    expect(appStore.getState().settings.unattendedPassword).toBe('older234');
  });

  it('an empty device password is a valid edit', async () => {
    appStore.getState().setMyPassword('');
    await flushSaves();
    appStore.setState({ myPassword: 'zzzz' });
    await initAppStore(DEFAULT_WS);
    expect(appStore.getState().myPassword).toBe('');
  });

  it('session stats merge only into a running session', () => {
    appStore.getState().dispatchSession({ type: 'ended', reason: 'local' });
    appStore.getState().updateSessionStats({ latencyMs: 12 });
    expect(appStore.getState().currentSession).toBeNull();
    appStore.getState().dispatchSession({
      type: 'established',
      session: {
        sessionId: 's',
        peerId: '1',
        peerName: 'n',
        peerPlatform: 'p',
        startedAt: 1,
        latencyMs: 0,
        bandwidthMbps: 0,
        fps: 0,
      },
    });
    appStore.getState().updateSessionStats({ latencyMs: 12, jitterMs: 3 });
    expect(appStore.getState().currentSession).toMatchObject({ latencyMs: 12, jitterMs: 3, peerName: 'n' });
    expect(appStore.getState().session.session).toBe(appStore.getState().currentSession);
  });

  it('defaults: high quality, clipboard sync on, unattended off', () => {
    expect(defaultSettings(DEFAULT_WS)).toEqual({
      language: 'ko',
      autoStart: false,
      allowUnattended: false,
      unattendedPassword: '',
      unattendedRights: FULL_RIGHTS,
      displayQuality: 'high',
      audioEnabled: false,
      clipboardSync: true,
      signalingServer: DEFAULT_WS,
      maxBandwidthMbps: 0,
    });
  });
});

describe('without a usable key store', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    resetSecretsForTests();
  });

  it('secrets are never written in clear text, and earlier sealed values are kept', async () => {
    await initAppStore(DEFAULT_WS);
    await flushSaves();
    const sealedBefore = stored().myPassword;
    resetSecretsForTests();
    vi.stubGlobal('indexedDB', undefined);
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    appStore.getState().setMyPassword('newpass9');
    appStore.getState().updateSettings({ unattendedPassword: 'unatt-pw' });
    await flushSaves();
    const text = localStorage.getItem('veltrun-state')!;
    expect(text).not.toContain('newpass9');
    expect(text).not.toContain('unatt-pw');
    expect(stored().myPassword).toEqual(sealedBefore);
  });

  it('a plain-text legacy record is still read, and its secrets are not written back in clear', async () => {
    resetSecretsForTests();
    vi.stubGlobal('indexedDB', undefined);
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    localStorage.setItem(
      'veltrun-state',
      JSON.stringify({ myId: '123456789', myPassword: 'plainpw2', settings: { unattendedPassword: 'plain-un' } }),
    );
    await initAppStore(DEFAULT_WS);
    expect(appStore.getState().myPassword).toBe('plainpw2');
    expect(appStore.getState().settings.unattendedPassword).toBe('plain-un');
    await flushSaves();
    const text = localStorage.getItem('veltrun-state')!;
    expect(text).not.toContain('plainpw2');
    expect(text).not.toContain('plain-un');
    expect(stored().myId).toBe('123 456 789');
  });
});

describe('secrets in the desktop keyring', () => {
  // The desktop app's bridge with its keyring: what the page stores there, by name.
  function desktop(available: boolean) {
    const keyring = new Map<string, string>();
    const invoke = vi.fn(async (cmd: string, args?: { name?: string; secret?: string }) => {
      if (cmd === 'platform.secrets.status')
        return available ? { available, backend: 'libsecret' } : { available, error: 'no keyring service' };
      if (cmd === 'platform.secrets.store') return (void keyring.set(args!.name!, args!.secret!), null);
      if (cmd === 'platform.secrets.load') return keyring.get(args!.name!) ?? null;
      return null;
    });
    window.__VELTRUN__ = { invoke, listen: vi.fn(async () => () => {}) };
    resetRuntimeForTests();
    resetSecretsForTests();
    return { keyring, invoke };
  }
  afterEach(() => {
    delete window.__VELTRUN__;
    resetRuntimeForTests();
    resetSecretsForTests();
  });

  it('a copy of the stored record reveals no secret: the keyring has them, the record only marks them', async () => {
    const { keyring } = desktop(true);
    await initAppStore(DEFAULT_WS);
    appStore.getState().setSigningKey('signing-key-pkcs8-base64');
    appStore.getState().updateSettings({ allowUnattended: true, unattendedPassword: 'open-sesame-42' });
    await flushSaves();
    const s = appStore.getState();
    const text = localStorage.getItem('veltrun-state')!;
    for (const secret of [s.myPassword, s.signingKey, 'open-sesame-42']) expect(text).not.toContain(secret);
    const rec = stored();
    expect([rec.myPassword, rec.signingKey, rec.settings.unattendedPassword]).toEqual([
      { sealed: 'keyring-v1' },
      { sealed: 'keyring-v1' },
      { sealed: 'keyring-v1' },
    ]);
    expect(keyring.get('unattendedPassword')).toBe('open-sesame-42');
    expect(keyring.get('signingKey')).toBe('signing-key-pkcs8-base64');
    // Nothing in the profile opens them either: without the keyring the copy reads as no secret.
    await deleteKeyStore();
    desktop(true).keyring.clear();
    appStore.setState({ myPassword: '', signingKey: '' });
    await initAppStore(DEFAULT_WS);
    const copy = appStore.getState();
    expect([copy.settings.unattendedPassword, copy.myPassword, copy.signingKey]).not.toContain('open-sesame-42');
    expect(copy.myPassword).not.toBe(s.myPassword);
    expect(copy.signingKey).not.toBe(s.signingKey);
  });

  it('the keyring gives the secrets back after a restart', async () => {
    const { keyring } = desktop(true);
    await initAppStore(DEFAULT_WS);
    appStore.getState().setSigningKey('signing-key-pkcs8-base64');
    await flushSaves();
    const first = appStore.getState();
    appStore.setState({ myPassword: '', signingKey: '' });
    await initAppStore(DEFAULT_WS);
    expect([appStore.getState().myPassword, appStore.getState().signingKey]).toEqual([
      first.myPassword,
      'signing-key-pkcs8-base64',
    ]);
    expect(keyring.get('signingKey')).toBe('signing-key-pkcs8-base64');
  });

  it('values sealed the old way move to the keyring at the next save', async () => {
    await initAppStore(DEFAULT_WS); // a plain browser: AES-GCM in the profile
    const first = appStore.getState();
    expect(stored().deviceKey.sealed).toBe('aes-gcm-v1');
    const { keyring } = desktop(true);
    appStore.setState({ myPassword: '', deviceKey: '' });
    await initAppStore(DEFAULT_WS);
    expect(appStore.getState().deviceKey).toBe(first.deviceKey);
    appStore.getState().updateSettings({ displayQuality: 'low' });
    await flushSaves();
    expect(stored().deviceKey).toEqual({ sealed: 'keyring-v1' });
    expect(keyring.get('deviceKey')).toBe(first.deviceKey);
  });

  it('with no keyring running, the secrets stay sealed in the profile and the identity is kept', async () => {
    const { invoke } = desktop(false);
    await initAppStore(DEFAULT_WS);
    const first = appStore.getState();
    expect(stored().deviceKey.sealed).toBe('aes-gcm-v1');
    expect(invoke.mock.calls.some(([c]) => c === 'platform.secrets.store')).toBe(false);
    expect(await keyringStatus()).toEqual({ available: false, backend: undefined, error: 'no keyring service' });
    appStore.setState({ myPassword: '', deviceKey: '' });
    await initAppStore(DEFAULT_WS);
    expect(appStore.getState().deviceKey).toBe(first.deviceKey);
  });
});
