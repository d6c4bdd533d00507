// Asks the user before an incoming file is taken: accept, refuse, or accept every file the peer
// sends in this session. One dialog per offer, oldest first.
import { useEffect, useState } from 'preact/hooks';
import { FileDown } from 'lucide-preact';
import { formatFileSize } from '../rtc/fileTransfer';
import type { FileDecision } from '../rtc/types';
import type { RtcEventHandler } from '../rtc/types';

interface Offer {
  transferId: string;
  name: string;
  size: number;
}

export interface FileOfferSource {
  onEvent(handler: RtcEventHandler): () => void;
  answerFileOffer(transferId: string, decision: FileDecision): void;
}

export function FileOfferDialog({ rtc }: { rtc: FileOfferSource }) {
  const [offers, setOffers] = useState<Offer[]>([]);
  useEffect(
    () =>
      rtc.onEvent((event, p) => {
        if (!p || typeof p !== 'object') return;
        if (event === 'file-offer') {
          setOffers((os) => [
            ...os,
            { transferId: String(p.transferId), name: String(p.name), size: Number(p.size) || 0 },
          ]);
        } else if (event === 'file-offer-closed') {
          setOffers((os) => os.filter((o) => o.transferId !== p.transferId));
        }
      }),
    [rtc],
  );
  const offer = offers[0];
  if (!offer) return null;
  const answer = (d: FileDecision) => rtc.answerFileOffer(offer.transferId, d);
  const button = 'rounded-lg px-3 py-1.5 text-sm';
  return (
    <div
      class="fixed inset-0 z-50 flex items-center justify-center bg-black/50 p-4"
      role="dialog"
      aria-label="파일 수신 확인"
    >
      <div
        class="max-h-full w-96 max-w-full overflow-y-auto rounded-xl border border-slate-700 bg-slate-900 p-5 shadow-xl"
        data-testid="file-offer"
      >
        <div class="flex items-center gap-2 font-medium">
          <FileDown size={18} class="text-blue-400" /> 파일을 받으시겠습니까?
        </div>
        {/* A name of any length stays on one line, cut with an ellipsis; the tooltip has it whole. */}
        <p class="mt-3 flex min-w-0 gap-1 text-sm text-slate-300">
          <span class="truncate" title={offer.name} data-testid="file-offer-name">
            {offer.name}
          </span>
          <span class="shrink-0">({formatFileSize(offer.size)})</span>
        </p>
        <div class="mt-5 flex justify-end gap-2">
          <button
            class={`${button} bg-slate-800 hover:bg-slate-700`}
            data-testid="file-offer-refuse"
            onClick={() => answer('refuse')}
          >
            거절
          </button>
          <button
            class={`${button} bg-slate-800 hover:bg-slate-700`}
            data-testid="file-offer-always"
            onClick={() => answer('always')}
          >
            이 세션 동안 항상 수락
          </button>
          <button
            class={`${button} bg-blue-600 hover:bg-blue-500`}
            data-testid="file-offer-accept"
            onClick={() => answer('accept')}
          >
            수락
          </button>
        </div>
      </div>
    </div>
  );
}
