import type { FactClaim } from '../../api/types';
import { claimExplanation, claimKindClass, claimTypeLabel } from './copilot-rules';

// The checked claims of a draft. Matched texts come from the agent's draft and record values from
// the database: both are shown as text. No flags at all (null) means the draft is not checked yet:
// nothing is said about it.
export function CopilotFlagList({ flags, mayBeStale = false }: { flags: FactClaim[] | null; mayBeStale?: boolean }) {
  if (flags === null) return null;
  if (flags.length === 0) return mayBeStale ? null : <p className="copilot-flag-list__empty">No claims detected.</p>;
  return (
    <div className="copilot-flag-list">
      {mayBeStale && <p className="copilot-flag-list__stale">Flags may be stale — the last validation attempt failed.</p>}
      {flags.map((claim, index) => (
        <div key={`${claim.source}-${claim.span_start}-${index}`} className={`copilot-flag ${claimKindClass(claim.verification_kind)}`}>
          <div className="copilot-flag__header">
            <span className="copilot-flag__type">{claimTypeLabel(claim.claim_type)}</span>
            <span className="copilot-flag__source">{claim.source === 'Subject' ? 'subject' : 'body'}</span>
          </div>
          <div className="copilot-flag__text">“{claim.matched_text}”</div>
          <div className="copilot-flag__explanation">{claimExplanation(claim)}</div>
        </div>
      ))}
    </div>
  );
}
