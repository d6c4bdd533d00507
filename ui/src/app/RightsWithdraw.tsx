// In the host's banner: the rights the viewer holds now, each with a button that withdraws it for
// the rest of the session (the viewer is told; what it sends after that is dropped).
import {
  RIGHT_LABELS,
  GRANTABLE_RIGHTS,
  VIEW_ONLY_LABEL,
  WITHDRAW_TITLE,
  withRight,
  type SessionRights,
} from '../rtc/sessionRights';

export interface RightsWithdrawProps {
  rights: SessionRights;
  onChange: (rights: SessionRights) => void;
}

export function RightsWithdraw({ rights, onChange }: RightsWithdrawProps) {
  const held = GRANTABLE_RIGHTS.filter((r) => rights[r]);
  return (
    <span class="flex shrink-0 items-center gap-1 text-xs" data-testid="host-rights">
      {!rights.control && (
        <span class="rounded bg-red-900/60 px-1.5 py-0.5 text-red-200" data-testid="host-rights-view-only">
          {VIEW_ONLY_LABEL}
        </span>
      )}
      {held.map((right) => (
        <button
          key={right}
          type="button"
          data-testid={`host-withdraw-${right}`}
          title={`${RIGHT_LABELS[right]} ${WITHDRAW_TITLE}`}
          class="rounded border border-red-800 px-1.5 py-0.5 text-red-100 hover:bg-red-900"
          onClick={() => onChange(withRight(rights, right, false))}
        >
          {`${RIGHT_LABELS[right]} ✕`}
        </button>
      ))}
    </span>
  );
}
