// Chat side panel of the viewer screen.
import { useEffect, useRef, useState } from 'preact/hooks';
import { Send, X } from 'lucide-preact';
import { appStore } from '../../stores/appStore';
import { useApp } from '../../stores/useStore';
import { useSignaling } from '../../signaling/useSignaling';
import { formatChatTime } from '../../lib/format';

export function ChatPanel({ onClose }: { onClose: () => void }) {
  const messages = useApp((s) => s.chatMessages);
  const session = useApp((s) => s.currentSession);
  const { sendChatMessage } = useSignaling();
  const [text, setText] = useState('');
  const end = useRef<HTMLDivElement>(null);
  useEffect(() => end.current?.scrollIntoView?.({ behavior: 'smooth' }), [messages.length]);

  const send = () => {
    const body = text.trim();
    if (!body) return;
    appStore.getState().addChatMessage({ sender: 'local', text: body });
    if (session) sendChatMessage(session.peerId, body);
    setText('');
  };

  return (
    <div class="flex h-full flex-col" data-testid="viewer-chat">
      <div class="flex h-10 items-center justify-between border-b border-slate-800 px-3 text-sm font-medium">
        채팅
        <button class="rounded p-1 text-slate-400 hover:bg-slate-800" onClick={onClose}>
          <X size={14} />
        </button>
      </div>
      <div class="flex-1 space-y-2 overflow-y-auto p-3 text-sm">
        {messages.length === 0 && <div class="pt-8 text-center text-xs text-slate-500">메시지를 입력하세요</div>}
        {messages.map((m) => (
          <div key={m.id} class={`flex ${m.sender === 'local' ? 'justify-end' : 'justify-start'}`}>
            <div
              data-testid={m.sender === 'local' ? 'viewer-chat-local' : 'viewer-chat-remote'}
              class={`max-w-[80%] rounded-xl px-3 py-1.5 ${m.sender === 'local' ? 'bg-blue-600 text-white' : 'bg-slate-800 text-slate-100'}`}
            >
              <div class="whitespace-pre-wrap break-words">{m.text}</div>
              <div class="mt-0.5 text-[10px] opacity-60">{formatChatTime(m.timestamp)}</div>
            </div>
          </div>
        ))}
        <div ref={end} />
      </div>
      <div class="flex gap-2 border-t border-slate-800 p-2">
        <input
          data-testid="viewer-chat-input"
          class="min-w-0 flex-1 rounded-lg border border-slate-700 bg-slate-950 px-3 py-1.5 text-sm outline-none focus:border-blue-500"
          placeholder="메시지..."
          value={text}
          onInput={(e) => setText((e.target as HTMLInputElement).value)}
          onKeyDown={(e) => {
            e.stopPropagation();
            if (e.key === 'Enter' && !e.isComposing) send();
          }}
        />
        <button class="rounded-lg bg-blue-600 px-2.5 text-white hover:bg-blue-500" onClick={send} aria-label="send">
          <Send size={14} />
        </button>
      </div>
    </div>
  );
}
