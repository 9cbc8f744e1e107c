import { RefreshCw } from 'lucide-react';
import type { FactClaim, RecommendationView } from '../../api/types';
import { Button, ErrorBanner } from '../../components';
import { CopilotFlagList } from './CopilotFlagList';
import { formatExpiry, MAX_REGENERATIONS, RATIONALE_LABEL, rationaleText } from './copilot-rules';

export interface RecommendationCardProps {
  rec: RecommendationView;
  editing: boolean;
  subject: string;
  body: string;
  claims: FactClaim[] | null;
  claimsMayBeStale: boolean;
  validationError: string;
  deciding: boolean;
  analysing: boolean;
  regenerationsUsed: number;
  onEdit: () => void;
  onCancelEdit: () => void;
  onSaveEdit: () => void;
  onSubject: (text: string) => void;
  onBody: (text: string) => void;
  onAccept: () => void;
  onReject: () => void;
  onRegenerate: () => void;
}

// A pending recommendation. Rationale and draft come from the AI provider: shown as text only.
export function RecommendationCard(props: RecommendationCardProps) {
  const { rec, editing, subject, body } = props;
  const limitReached = props.regenerationsUsed >= MAX_REGENERATIONS;
  const terms: [string, string][] = [
    ['Channel', rec.channel],
    ['Priority', rec.priority],
    ['Tone', rec.tone],
    ['Timing', rec.timing],
  ];
  return (
    <div className="copilot-panel__section">
      <div className="copilot-panel__badges">
        {rec.source === 'AI' ? (
          <span className="copilot-panel__badge copilot-panel__badge--ai">AI</span>
        ) : (
          <span className="copilot-panel__badge copilot-panel__badge--fallback">Fallback — AI unavailable</span>
        )}
      </div>
      <dl className="copilot-panel__recommendation">
        {terms.map(([caption, value]) => (
          <div key={caption} className="copilot-panel__term">
            <dt>{caption}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
      {rec.rationale ? (
        <p className="copilot-panel__rationale">
          <em className="copilot-panel__rationale-label">{RATIONALE_LABEL}</em> {rationaleText(rec.rationale)}
        </p>
      ) : null}
      <div className="copilot-panel__draft">
        <div className="copilot-panel__draft-header">
          <span className="copilot-panel__field-label">Draft</span>
          {!editing && (
            <Button size="sm" variant="ghost" onClick={props.onEdit}>
              Edit
            </Button>
          )}
        </div>
        {editing ? (
          <>
            <label className="copilot-panel__field">
              <span className="copilot-panel__field-label">Subject</span>
              <input className="copilot-panel__input" value={subject} onChange={(e) => props.onSubject(e.target.value)} />
            </label>
            <label className="copilot-panel__field">
              <span className="copilot-panel__field-label">Body</span>
              <textarea className="copilot-panel__textarea" rows={6} value={body} onChange={(e) => props.onBody(e.target.value)} />
            </label>
            <div className="copilot-panel__draft-actions">
              <Button size="sm" variant="ghost" onClick={props.onCancelEdit}>
                Cancel
              </Button>
              <Button size="sm" onClick={props.onSaveEdit}>
                Save edit
              </Button>
            </div>
          </>
        ) : (
          <>
            {subject !== '' && (
              <div className="copilot-panel__draft-subject">
                <strong>Subject:</strong> {subject}
              </div>
            )}
            <div className="copilot-panel__draft-body">{body}</div>
          </>
        )}
      </div>
      <ErrorBanner message={props.validationError} />
      <CopilotFlagList flags={props.claims} mayBeStale={props.claimsMayBeStale} />
      <div className="copilot-panel__actions">
        <Button disabled={props.deciding} onClick={props.onAccept}>
          Accept and Review
        </Button>
        <Button variant="ghost" disabled={props.deciding} onClick={props.onReject}>
          Reject
        </Button>
        <Button
          size="sm"
          variant="ghost"
          disabled={props.analysing || limitReached}
          title={limitReached ? 'Regeneration limit reached for this session.' : 'Regenerate'}
          onClick={props.onRegenerate}
        >
          <RefreshCw size={14} /> Regenerate
        </Button>
      </div>
      <p className="copilot-panel__hint">Expires {formatExpiry(rec.created_at)}.</p>
    </div>
  );
}
