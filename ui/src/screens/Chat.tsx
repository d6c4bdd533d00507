import { useEffect, useRef, useState } from 'preact/hooks';
import { FileText, Paperclip, Send, X } from 'lucide-preact';
import { appStore } from '../stores/appStore';
import { toast } from '../stores/notificationStore';
import { useApp } from '../stores/useStore';
import { useSignaling } from '../signaling/useSignaling';
import { prepareAttachment } from '../lib/attachment';
import { formatChatSize, formatChatTime } from '../lib/format';
import type { Attachment, ChatMessage } from '../stores/types';

/** Opens a received image in a new tab as a typed blob (never as a navigable data: URL). */
function openImage(a: Attachment) {
  try {
    const bin = atob(a.dataUrl.slice(a.dataUrl.indexOf(',') + 1));
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    const url = URL.createObjectURL(new Blob([bytes], { type: a.mime }));
    window.open(url, '_blank', 'noopener');
    setTimeout(() => URL.revokeObjectURL(url), 60_000);
  } catch {
    /* ignored */
  }
}

function AttachmentView({ a }: { a: Attachment }) {
  if (a.kind === 'image') {
    return (
      <img
        src={a.dataUrl}
        alt={a.name}
        data-testid="chat-image"
        class="mt-1 max-h-64 cursor-pointer rounded-lg"
        onClick={() => openImage(a)}
      />
    );
  }
  return (
    <a
      href={a.dataUrl}
      download={a.name}
      class="mt-1 flex items-center gap-2 rounded-lg bg-black/20 px-3 py-2 text-sm underline-offset-2 hover:underline"
    >
      <FileText size={16} />
      <span class="truncate">{a.name}</span>
      <span class="text-xs opacity-70">{formatChatSize(a.size)}</span>
    </a>
  );
}

function Bubble({ m }: { m: ChatMessage }) {
  const local = m.sender === 'local';
  return (
    <div class={`flex ${local ? 'justify-end' : 'justify-start'}`}>
      <div
        data-testid={local ? 'chat-local' : 'chat-remote'}
        class={`max-w-[70%] rounded-2xl px-3.5 py-2 ${local ? 'bg-blue-600 text-white' : 'bg-slate-800 text-slate-100'}`}
      >
        {m.text && <div class="whitespace-pre-wrap break-words text-sm">{m.text}</div>}
        {m.attachment && <AttachmentView a={m.attachment} />}
        <div class={`mt-0.5 text-right text-[10px] ${local ? 'text-blue-200' : 'text-slate-500'}`}>
          {formatChatTime(m.timestamp)}
        </div>
      </div>
    </div>
  );
}

export default function ChatView() {
  const session = useApp((s) => s.currentSession);
  const messages = useApp((s) => s.chatMessages);
  const { sendChatMessage } = useSignaling();
  const [text, setText] = useState('');
  const [attachment, setAttachment] = useState<Attachment | null>(null);
  const [dragging, setDragging] = useState(false);
  const endRef = useRef<HTMLDivElement>(null);
  const fileRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    endRef.current?.scrollIntoView?.({ behavior: 'smooth' });
  }, [messages.length]);

  const attach = async (file: File) => {
    try {
      setAttachment(await prepareAttachment(file));
    } catch (e) {
      toast.error('첨부 실패', e instanceof Error ? e.message : String(e));
    }
  };

  const send = () => {
    const current = appStore.getState().currentSession;
    const body = text.trim();
    if (!current || (!body && !attachment)) return;
    appStore.getState().addChatMessage({ sender: 'local', text: body, attachment: attachment ?? undefined });
    sendChatMessage(current.peerId, body, attachment ?? undefined);
    setText('');
    setAttachment(null);
  };

  const onPaste = (e: ClipboardEvent) => {
    const item = [...(e.clipboardData?.items ?? [])].find((i) => i.kind === 'file');
    const file = item?.getAsFile();
    if (file) {
      e.preventDefault();
      void attach(file);
    }
  };

  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    setDragging(false);
    const files = [...(e.dataTransfer?.files ?? [])];
    if (files.length === 0) return;
    void attach(files[0]);
    if (files.length > 1) toast.warning('한 번에 하나만', '여러 파일은 파일 전송 패널을 사용');
  };

  return (
    <div
      class="relative flex h-full flex-col"
      onDragOver={(e) => {
        e.preventDefault();
        setDragging(true);
      }}
      onDragLeave={(e) => {
        if (e.currentTarget === e.target) setDragging(false);
      }}
      onDrop={onDrop}
    >
      <div class="flex items-center gap-2 border-b border-slate-800 px-5 py-3">
        <span class="font-semibold">{session?.peerName || '채팅'}</span>
        <span class="h-1.5 w-1.5 rounded-full bg-emerald-400" />
        <span class="text-xs text-emerald-400">접속 중</span>
      </div>

      <div class="flex-1 space-y-2 overflow-y-auto px-5 py-4" data-testid="chat-list">
        {messages.length === 0 ? (
          <div class="mt-16 text-center text-sm text-slate-500">
            메시지를 입력하세요 — 이미지/파일은 붙여넣기, 끌어 놓기, 또는 📎 버튼
          </div>
        ) : (
          messages.map((m) => <Bubble key={m.id} m={m} />)
        )}
        <div ref={endRef} />
      </div>

      <div class="border-t border-slate-800 p-3">
        {attachment && (
          <div class="mb-2 flex items-center gap-3 rounded-lg bg-slate-900 p-2" data-testid="chat-attachment-preview">
            {attachment.kind === 'image' ? (
              <img src={attachment.dataUrl} alt="" class="h-12 w-12 rounded object-cover" />
            ) : (
              <FileText size={28} class="text-slate-400" />
            )}
            <div class="min-w-0 flex-1">
              <div class="truncate text-sm">{attachment.name}</div>
              <div class="text-xs text-slate-500">{formatChatSize(attachment.size)}</div>
            </div>
            <button class="p-1 text-slate-500 hover:text-slate-200" onClick={() => setAttachment(null)}>
              <X size={16} />
            </button>
          </div>
        )}
        <div class="flex items-center gap-2">
          <button
            class="rounded-lg p-2 text-slate-400 hover:bg-slate-800"
            title="파일/이미지 첨부"
            onClick={() => fileRef.current?.click()}
          >
            <Paperclip size={18} />
          </button>
          <input
            ref={fileRef}
            type="file"
            data-testid="chat-file"
            class="hidden"
            onChange={(e) => {
              const input = e.target as HTMLInputElement;
              const f = input.files?.[0];
              if (f) void attach(f);
              input.value = '';
            }}
          />
          <input
            data-testid="chat-input"
            class="flex-1 rounded-lg border border-slate-700 bg-slate-950 px-3 py-2 text-sm outline-none focus:border-blue-500"
            placeholder="메시지 — Ctrl+V로 이미지 붙여넣기 가능"
            value={text}
            onInput={(e) => setText((e.target as HTMLInputElement).value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.isComposing) {
                e.preventDefault();
                send();
              }
            }}
            onPaste={onPaste}
          />
          <button
            data-testid="chat-send"
            class="rounded-lg bg-blue-600 p-2 text-white hover:bg-blue-500 disabled:opacity-40"
            disabled={!text.trim() && !attachment}
            onClick={send}
          >
            <Send size={18} />
          </button>
        </div>
      </div>

      {dragging && (
        <div class="pointer-events-none absolute inset-2 flex items-center justify-center rounded-2xl border-2 border-dashed border-blue-400 bg-blue-500/10 text-blue-200">
          여기에 떨어뜨려 첨부
        </div>
      )}
    </div>
  );
}
