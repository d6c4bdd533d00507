// The warning when a host's key is not the one pinned at the first session, or when the peer's
// session description does not carry its signature. A changed key can be accepted, knowingly:
// the new key is pinned and the user connects again.
import { ShieldAlert } from 'lucide-preact';
import { groupIfNine } from '../lib/format';
import { appStore } from '../stores/appStore';
import { identityStore, type IdentityWarning } from '../stores/identityStore';
import { useStoreSlice } from '../stores/useStore';

export const KEY_CHANGED_TITLE = '호스트의 보안 키가 바뀌었습니다';
export const KEY_CHANGED_TEXT =
  '이 ID의 장치가 이전과 다른 키를 사용합니다. 장치를 다시 설치했을 수도 있지만, 서버나 네트워크의 누군가가 연결을 가로채려는 것일 수도 있습니다. 연결을 중단했습니다.';
export const KEY_CHANGED_ACCEPT = '새 키를 신뢰하기';
export const REFUSED_TITLE = '연결을 거부했습니다';
export const REFUSED_TEXT =
  '상대 장치의 서명을 확인할 수 없습니다. 서버나 네트워크의 누군가가 연결을 바꾸었을 수 있어 화면과 입력을 주고받지 않았습니다.';

export function acceptNewKey(w: IdentityWarning): void {
  if (w.newKey) appStore.getState().pinPeerKey(w.peerId, w.newKey);
  identityStore.getState().setWarning(null);
}

export function IdentityWarningDialog() {
  const w = useStoreSlice(identityStore, (s) => s.warning);
  if (!w) return null;
  const changed = w.kind === 'key-changed';
  const close = () => identityStore.getState().setWarning(null);
  return (
    <div class="fixed inset-0 z-[1100] flex items-center justify-center bg-slate-950/70 backdrop-blur-sm">
      <div
        role="alertdialog"
        aria-modal="true"
        data-testid="identity-warning"
        data-kind={w.kind}
        class="w-[440px] max-w-[90vw] rounded-2xl border border-red-700 bg-slate-900 p-6 shadow-2xl"
      >
        <div class="flex items-start gap-3">
          <ShieldAlert size={24} class="shrink-0 text-red-400" />
          <div class="min-w-0">
            <div class="text-lg font-semibold text-red-300">{changed ? KEY_CHANGED_TITLE : REFUSED_TITLE}</div>
            <div class="font-mono text-sm text-slate-400">{`ID: ${groupIfNine(w.peerId)}`}</div>
          </div>
        </div>
        <p class="mt-4 text-sm text-slate-300">{changed ? KEY_CHANGED_TEXT : REFUSED_TEXT}</p>
        <div class={`mt-6 grid gap-3 ${changed ? 'grid-cols-2' : 'grid-cols-1'}`}>
          {changed && (
            <button
              data-testid="accept-new-key"
              class="rounded-xl bg-slate-800 py-2.5 text-sm font-medium text-red-300 hover:bg-slate-700"
              onClick={() => acceptNewKey(w)}
            >
              {KEY_CHANGED_ACCEPT}
            </button>
          )}
          <button class="rounded-xl bg-blue-600 py-2.5 font-medium text-white hover:bg-blue-500" onClick={close}>
            닫기
          </button>
        </div>
      </div>
    </div>
  );
}
