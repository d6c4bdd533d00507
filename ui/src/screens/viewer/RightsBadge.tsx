// On the viewer's top bar: what the host let this session do ("보기 전용 · 클립보드"...), so a
// missing control, clipboard or file right is no surprise. Nothing while the host said nothing.
import { Eye, ShieldCheck } from 'lucide-preact';
import { describeRights, GRANTABLE_RIGHTS, RIGHT_LABELS, type SessionRights } from '../../rtc/sessionRights';

export function RightsBadge({ rights }: { rights: SessionRights | null }) {
  if (!rights) return null;
  const all = GRANTABLE_RIGHTS.every((r) => rights[r]);
  const title = GRANTABLE_RIGHTS.map((r) => `${RIGHT_LABELS[r]}: ${rights[r] ? '허용' : '허용 안 됨'}`).join('\n');
  return (
    <span
      data-testid="viewer-rights"
      title={title}
      class={`flex items-center gap-1 rounded-md px-2 py-0.5 text-xs ${all ? 'text-slate-400' : 'bg-amber-500/15 text-amber-300'}`}
    >
      {rights.control ? <ShieldCheck size={12} /> : <Eye size={12} />}
      {describeRights(rights)}
    </span>
  );
}
