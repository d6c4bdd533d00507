// File side panel of the viewer screen: send the clipboard's file or picked files, and the list of
// transfers seen while the panel is open.
import { useEffect, useRef, useState } from 'preact/hooks';
import { Check, ClipboardCopy, FolderOpen, X } from 'lucide-preact';
import { toast } from '../../stores/notificationStore';
import type { RtcManagerApi } from '../../rtc/types';
import { TransferMeter } from '../../rtc/fileTransfer';
import { FILES_NOT_GRANTED } from '../../rtc/sessionRights';

interface Row {
  transferId: string;
  name: string;
  dir: 'up' | 'down';
  status: string;
  progress: number;
  /** Speed and time left while it runs ("12.3MB/s · 4초 남음"). */
  detail: string;
  done: boolean;
}

export async function sendFiles(rtc: Pick<RtcManagerApi, 'sendFileFromPicker'>, files: File[], withReason: boolean) {
  for (const f of files) {
    try {
      await rtc.sendFileFromPicker(f);
    } catch (e) {
      const reason = e instanceof Error ? e.message : String(e);
      toast.info('전송 실패', withReason ? `${f.name}: ${reason}` : f.name);
    }
  }
}

export function FilePanel({
  rtc,
  onClose,
  allowed = true,
}: {
  rtc: RtcManagerApi;
  onClose: () => void;
  /** The host lets this session send files. */
  allowed?: boolean;
}) {
  const [rows, setRows] = useState<Row[]>([]);
  const picker = useRef<HTMLInputElement>(null);
  const meters = useRef(new Map<string, TransferMeter>());

  useEffect(
    () =>
      rtc.onEvent((event, p) => {
        if (!p || typeof p !== 'object') return;
        const update = (match: (r: Row) => boolean, patch: Partial<Row>) =>
          setRows((rs) => rs.map((r) => (match(r) ? { ...r, ...patch } : r)));
        switch (event) {
          case 'file-sending':
          case 'file-receiving': {
            const up = event === 'file-sending';
            setRows((rs) => [
              ...rs,
              {
                transferId: p.transferId,
                name: p.name,
                dir: up ? 'up' : 'down',
                status: up ? '전송 중' : '수신 중',
                progress: 0,
                detail: '',
                done: false,
              },
            ]);
            break;
          }
          case 'file-progress': {
            const patch: Partial<Row> = { progress: Number(p.progress) || 0 };
            const size = Number(p.size);
            if (typeof p.transferId === 'string' && Number.isFinite(Number(p.bytes)) && size > 0) {
              let meter = meters.current.get(p.transferId);
              if (!meter) meters.current.set(p.transferId, (meter = new TransferMeter(size)));
              meter.add(Number(p.bytes), performance.now());
              patch.detail = meter.describe();
            }
            update((r) => r.transferId === p.transferId || r.name === p.name, patch);
            break;
          }
          case 'file-sent':
          case 'file-received':
            meters.current.delete(p.transferId);
            update((r) => r.transferId === p.transferId || r.name === p.name, {
              status: '완료',
              progress: 100,
              detail: '',
              done: true,
            });
            break;
          case 'file-failed':
            meters.current.delete(p.transferId);
            update((r) => !r.done && (r.transferId === p.transferId || r.name === p.name), {
              status: '실패',
              detail: '',
            });
            break;
          default:
        }
      }),
    [rtc],
  );

  const fromClipboard = async () => {
    try {
      const name = await rtc.sendFileFromClipboard();
      if (!name) toast.info('클립보드', '클립보드에 파일이 없습니다');
    } catch (e) {
      toast.info('전송 실패', e instanceof Error ? e.message : String(e));
    }
  };

  return (
    <div class="flex h-full flex-col" data-testid="viewer-files">
      <div class="flex h-10 items-center justify-between border-b border-slate-800 px-3 text-sm font-medium">
        파일 전송
        <button class="rounded p-1 text-slate-400 hover:bg-slate-800" onClick={onClose}>
          <X size={14} />
        </button>
      </div>
      <div class="space-y-2 p-3">
        {!allowed && (
          <div class="text-xs text-amber-400" data-testid="files-not-granted">
            {FILES_NOT_GRANTED}
          </div>
        )}
        <button
          class="flex w-full items-center gap-2 rounded-lg bg-slate-800 px-3 py-2 text-sm hover:bg-slate-700 disabled:cursor-not-allowed disabled:opacity-40"
          disabled={!allowed}
          onClick={fromClipboard}
        >
          <ClipboardCopy size={14} /> 클립보드 파일 전송
        </button>
        <button
          class="flex w-full items-center gap-2 rounded-lg bg-slate-800 px-3 py-2 text-sm hover:bg-slate-700 disabled:cursor-not-allowed disabled:opacity-40"
          disabled={!allowed}
          data-testid="file-pick"
          onClick={() => picker.current?.click()}
        >
          <FolderOpen size={14} /> 파일 선택하여 전송
        </button>
        <input
          ref={picker}
          data-testid="file-picker"
          type="file"
          multiple
          class="hidden"
          onChange={async (e) => {
            const input = e.target as HTMLInputElement;
            const files = Array.from(input.files ?? []);
            await sendFiles(rtc, files, false);
            input.value = '';
          }}
        />
        <div class="text-xs text-slate-500">파일 Ctrl+C → 자동 전송 (exe↔exe)</div>
      </div>
      <div class="flex-1 space-y-2 overflow-y-auto px-3 pb-3">
        {rows.length === 0 && <div class="pt-6 text-center text-xs text-slate-500">전송 기록이 없습니다</div>}
        {rows.map((r) => (
          <div key={r.transferId} data-testid="file-row" class="rounded-lg bg-slate-900 p-2 text-xs">
            <div class="flex items-center gap-2">
              <span>{r.dir === 'up' ? '↑' : '↓'}</span>
              <span class="min-w-0 flex-1 truncate">{r.name}</span>
              <span title={r.status}>{r.done ? <Check size={12} class="text-emerald-400" /> : `${r.progress}%`}</span>
            </div>
            <div class="mt-1 h-1 rounded bg-slate-800">
              <div
                class={`h-1 rounded transition-[width] duration-150 ease-linear ${r.done ? 'bg-emerald-500' : 'bg-blue-500'}`}
                style={{ width: `${r.progress}%` }}
              />
            </div>
            {r.detail && (
              <div class="mt-1 text-[10px] text-slate-500" data-testid="file-row-detail">
                {r.detail}
              </div>
            )}
          </div>
        ))}
      </div>
    </div>
  );
}
