import { useEffect, useState } from 'preact/hooks';
import { Clock, Monitor, ShieldCheck, UserPlus } from 'lucide-preact';
import { appStore } from '../stores/appStore';
import { useApp } from '../stores/useStore';
import { groupIfNine } from '../lib/format';
import { recordManualAcceptance } from '../lib/trustedPeers';
import { hostConsent } from './hostConsent';
import type { IncomingRequest } from '../stores/types';
import { ACCEPT_ARM_MS, REQUEST_LIFETIME_MS, secondsLeft } from '../lib/requestQueue';
import { DIALOG_DEFAULT_RIGHTS, type SessionRights } from '../rtc/sessionRights';
import { RightsChooser } from './RightsChooser';
import { identityStore } from '../stores/identityStore';
import { PairCode } from './PairCode';

export const REQUEST_SECONDS = REQUEST_LIFETIME_MS / 1000;

export interface RequestAnswer {
  (sessionId: string, accepted: boolean): void;
}

/** Accept: remember the device for the trust window and what it may do, close the dialog, answer yes. */
export function acceptRequest(
  req: IncomingRequest,
  respond: RequestAnswer,
  now = Date.now(),
  rights: SessionRights = DIALOG_DEFAULT_RIGHTS,
): void {
  if (req.fromId) recordManualAcceptance(req.fromId, now, req.fromInfo.publicKey);
  appStore.getState().grantRights(req.sessionId, req.fromId, rights);
  if (req.fromInfo.publicKey) identityStore.getState().acceptKey(req.sessionId, req.fromInfo.publicKey);
  hostConsent.accept(req.sessionId, req.fromId);
  appStore.getState().setIncomingRequest(null);
  respond(req.sessionId, true);
}

export function refuseRequest(req: IncomingRequest, respond: RequestAnswer): void {
  respond(req.sessionId, false);
  appStore.getState().setIncomingRequest(null);
}

export function RequestDialog({ respond }: { respond: RequestAnswer }) {
  const req = useApp((s) => s.incomingRequest);
  const waiting = useApp((s) => s.queuedRequests.length);
  if (!req) return null;
  // Keyed by session: each request on screen has its own countdown and arms its accept button anew.
  return <Dialog key={req.sessionId} req={req} respond={respond} waiting={waiting} />;
}

/** False until `ms` after the component mounted: a click meant for what was on screen before misses. */
export function useArmed(ms: number): boolean {
  const [armed, setArmed] = useState(false);
  useEffect(() => {
    const t = setTimeout(() => setArmed(true), ms);
    return () => clearTimeout(t);
  }, []);
  return armed;
}

function Dialog({ req, respond, waiting }: { req: IncomingRequest; respond: RequestAnswer; waiting: number }) {
  const [left, setLeft] = useState(() => secondsLeft(req, Date.now()));
  const [rights, setRights] = useState<SessionRights>(DIALOG_DEFAULT_RIGHTS);
  const armed = useArmed(ACCEPT_ARM_MS);
  useEffect(() => {
    const t = setInterval(() => setLeft((n) => n - 1), 1000);
    return () => clearInterval(t);
  }, []);
  useEffect(() => {
    if (left <= 0) refuseRequest(req, respond);
  }, [left]);

  const info = req.fromInfo ?? {};
  return (
    <div
      class="fixed inset-0 z-[1000] flex items-center justify-center bg-slate-950/70 p-4 backdrop-blur-sm"
      onClick={(e) => {
        if (e.target === e.currentTarget) refuseRequest(req, respond);
      }}
    >
      <div
        role="dialog"
        aria-modal="true"
        class="relative max-h-full w-[440px] max-w-full overflow-y-auto rounded-2xl border border-slate-700 bg-slate-900 shadow-2xl"
      >
        <div class="h-1 w-full bg-slate-800">
          <div class="countdown-bar h-full bg-violet-500" />
        </div>
        <div class="p-6">
          <div class="flex items-start gap-4">
            <div class="flex h-12 w-12 shrink-0 items-center justify-center rounded-xl bg-violet-500/15 text-violet-400">
              <UserPlus size={24} />
            </div>
            <div class="flex-1">
              <div class="text-lg font-semibold">원격 접속 요청</div>
              <div class="text-sm text-slate-400">다른 장치에서 접속을 요청했습니다</div>
            </div>
            <div class="flex items-center gap-1 text-sm font-semibold text-amber-400" data-testid="countdown">
              <Clock size={14} />
              {`${Math.max(0, left)}s`}
            </div>
          </div>
          <div class="mt-5 rounded-xl border border-slate-800 bg-slate-950/60 p-4">
            <div class="flex items-center gap-3">
              <Monitor size={20} class="text-slate-400" />
              <div class="min-w-0">
                <div class="truncate font-medium" title={info.hostname}>
                  {info.hostname || '알 수 없는 장치'}
                </div>
                <div class="font-mono text-sm text-slate-400">{`ID: ${groupIfNine(req.fromId)}`}</div>
              </div>
            </div>
            <div class="mt-3 flex min-w-0 gap-4 text-xs text-slate-500">
              <span class="truncate" title={info.platform}>
                {info.platform || 'Unknown'}
              </span>
              <span class="truncate" title={info.ip}>
                {info.ip || 'Unknown IP'}
              </span>
            </div>
          </div>
          <PairCode viewerKey={req.fromInfo.publicKey} />
          {waiting > 0 && (
            <div class="mt-3 text-xs text-amber-400" data-testid="waiting">{`대기 중인 요청 ${waiting}건`}</div>
          )}
          <RightsChooser rights={rights} onChange={setRights} testId="request-rights" />
          <div class="mt-4 flex items-center gap-2 text-xs text-emerald-400">
            <ShieldCheck size={14} />
            E2E 암호화로 보호된 연결입니다
          </div>
          <div class="mt-6 grid grid-cols-2 gap-3">
            <button
              class="rounded-xl bg-slate-800 py-2.5 font-medium text-slate-200 hover:bg-slate-700"
              onClick={() => refuseRequest(req, respond)}
            >
              거절
            </button>
            <button
              class="rounded-xl bg-blue-600 py-2.5 font-medium text-white hover:bg-blue-500 disabled:cursor-not-allowed disabled:opacity-50"
              disabled={!armed}
              onClick={() => {
                if (armed) acceptRequest(req, respond, Date.now(), rights);
              }}
            >
              수락
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}
