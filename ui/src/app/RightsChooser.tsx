// The rights a host's user grants a viewer: control (else view only), clipboard, files, each a
// toggle. Used by the request dialog and the unattended setting.
import { Eye } from 'lucide-preact';
import {
  GRANTABLE_RIGHTS,
  RIGHT_LABELS,
  RIGHTS_TITLE,
  VIEW_ONLY_LABEL,
  withRight,
  type SessionRights,
} from '../rtc/sessionRights';

export interface RightsChooserProps {
  rights: SessionRights;
  onChange: (rights: SessionRights) => void;
  /** Each toggle is `${testId}-${right}`. */
  testId: string;
  /** Without its own title line (a settings row names it). */
  bare?: boolean;
}

export function RightsChooser({ rights, onChange, testId, bare = false }: RightsChooserProps) {
  return (
    <div class={bare ? '' : 'mt-4'} data-testid={testId}>
      {!bare && <div class="mb-2 text-xs text-slate-400">{RIGHTS_TITLE}</div>}
      <div class="flex flex-wrap items-center gap-2">
        {GRANTABLE_RIGHTS.map((right) => (
          <button
            key={right}
            type="button"
            role="checkbox"
            aria-checked={rights[right]}
            data-testid={`${testId}-${right}`}
            class={`rounded-lg border px-2.5 py-1 text-xs font-medium ${
              rights[right]
                ? 'border-blue-500 bg-blue-600/20 text-blue-200'
                : 'border-slate-700 bg-slate-900 text-slate-500 line-through'
            }`}
            onClick={() => onChange(withRight(rights, right, !rights[right]))}
          >
            {RIGHT_LABELS[right]}
          </button>
        ))}
        {!rights.control && (
          <span class="flex items-center gap-1 text-xs text-amber-400" data-testid={`${testId}-view-only`}>
            <Eye size={12} /> {VIEW_ONLY_LABEL}
          </span>
        )}
      </div>
    </div>
  );
}
