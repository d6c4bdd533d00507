// The code the two users compare: on the host in the request dialog, on the viewer while it
// waits. Both sides derive it from the two public keys, so a server that swapped either key
// shows different digits on the two screens.
import { useEffect, useState } from 'preact/hooks';
import { KeyRound } from 'lucide-preact';
import { shortCode } from '../lib/identity';
import { identityStore } from '../stores/identityStore';
import { useStoreSlice } from '../stores/useStore';
import { deviceIdentity } from './services';

export const PAIR_CODE_HOST_TEXT = '상대 화면의 보안 코드와 같은지 확인하세요';
export const PAIR_CODE_VIEWER_TEXT = '호스트 화면의 보안 코드와 같은지 확인하세요';
export const PAIR_CODE_MISSING_TEXT = '상대 장치의 보안 키가 없습니다';

export interface PairCodeLineProps {
  code: string | null;
  hint: string;
}

export function PairCodeLine({ code, hint }: PairCodeLineProps) {
  return (
    <div class="mt-3 flex items-center gap-2 text-sm" data-testid="pair-code">
      <KeyRound size={14} class="shrink-0 text-slate-400" />
      <span class="font-mono text-base font-semibold tracking-widest text-slate-100" data-testid="pair-code-digits">
        {code ?? '--- ---'}
      </span>
      <span class="truncate text-xs text-slate-400">{hint}</span>
    </div>
  );
}

/** Host: the code of this device's key and the asking viewer's. */
export function PairCode({ viewerKey }: { viewerKey?: string }) {
  const [code, setCode] = useState<string | null>(null);
  useEffect(() => {
    if (!viewerKey) return undefined;
    let live = true;
    void deviceIdentity()
      .then((me) => shortCode(me.publicKey, viewerKey))
      .then((c) => live && setCode(c));
    return () => {
      live = false;
    };
  }, [viewerKey]);
  return <PairCodeLine code={code} hint={viewerKey ? PAIR_CODE_HOST_TEXT : PAIR_CODE_MISSING_TEXT} />;
}

/** Viewer: the code of the request it waits on, once the host's key is known. */
export function WaitingPairCode() {
  const code = useStoreSlice(identityStore, (s) => s.waitingCode);
  return code ? <PairCodeLine code={code} hint={PAIR_CODE_VIEWER_TEXT} /> : null;
}
