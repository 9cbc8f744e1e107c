import './copilot-panel.css';
import { useEffect, useRef, useState } from 'react';
import { ChevronDown, ChevronRight, RefreshCw } from 'lucide-react';
import { api } from '../../api';
import { errorText } from '../../api/error-text';
import type { CopilotProvider, FactClaim, RecommendationView } from '../../api/types';
import { Button, ErrorBanner, Spinner } from '../../components';
import { composerChannelFor } from '../../lib/connector-codes';
import { CopilotFlagList } from './CopilotFlagList';
import { DraftValidator, formatExpiry, MAX_REGENERATIONS, RATIONALE_LABEL, rationaleText, recommendationViewKind, sentText } from './copilot-rules';
import { SendMessageModal } from './SendMessageModal';

interface ComposerState {
  recommendationId: string;
  subject: string | null;
  body: string;
}

// The profile's collapsible copilot section: ask for a recommendation, edit its draft under live
// claim checks, accept or reject it, hand it to the composer and settle an unconfirmed delivery.
// The panel itself never sends.
export function CopilotPanel({ debtorId, debtorName, onSendComplete }: { debtorId: string; debtorName: string; onSendComplete?: () => void }) {
  const [expanded, setExpanded] = useState(false);
  const [providers, setProviders] = useState<CopilotProvider[] | null>(null);
  const [current, setCurrent] = useState<RecommendationView | null>(null);
  const [loading, setLoading] = useState(false);
  const [analysing, setAnalysing] = useState(false);
  const [deciding, setDeciding] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [error, setError] = useState('');
  const [editing, setEditing] = useState(false);
  const [subject, setSubject] = useState('');
  const [body, setBody] = useState('');
  // null: the working texts have not been checked yet, so no verdict is shown.
  const [claims, setClaims] = useState<FactClaim[] | null>(null);
  const [claimsMayBeStale, setClaimsMayBeStale] = useState(false);
  const [validationError, setValidationError] = useState('');
  const [regenerationsUsed, setRegenerationsUsed] = useState(0);
  const [composer, setComposer] = useState<ComposerState | null>(null);
  const debtorRef = useRef(debtorId);
  debtorRef.current = debtorId;
  // The recommendation the working texts were taken from: a load that finds it still the newest
  // keeps the agent's edits.
  const workingFrom = useRef<string | null>(null);

  const validator = useRef<DraftValidator | null>(null);
  if (validator.current === null) {
    validator.current = new DraftValidator(
      (s, b) => api.validateDraftForCopilot(debtorRef.current, s, b),
      (outcome) => {
        if (outcome.ok) {
          setClaims(outcome.claims);
          setClaimsMayBeStale(false);
          setValidationError('');
        } else {
          setClaimsMayBeStale(true);
          setValidationError(errorText(outcome.error));
        }
      },
    );
  }

  const takeWorkingTexts = (rec: RecommendationView | null) => {
    workingFrom.current = rec?.id ?? null;
    setSubject(rec?.draft_subject ?? '');
    setBody(rec?.draft_body ?? '');
  };

  const clearClaims = () => {
    setClaims(null);
    setClaimsMayBeStale(false);
    setValidationError('');
  };

  useEffect(() => {
    if (!expanded) return;
    let cancelled = false;
    setLoading(true);
    setError('');
    void (async () => {
      try {
        const [list, recommendations] = await Promise.all([api.listCopilotProviders(), api.listRecommendationsForDebtor(debtorId)]);
        if (cancelled) return;
        const latest = recommendations[0] ?? null;
        setProviders(list);
        setCurrent(latest);
        if (latest === null || latest.id !== workingFrom.current) {
          takeWorkingTexts(latest);
          clearClaims();
        }
      } catch (err) {
        if (!cancelled) setError(errorText(err));
      } finally {
        if (!cancelled) setLoading(false);
      }
    })();
    return () => {
      cancelled = true;
    };
  }, [expanded, debtorId]);

  // A shown draft is checked at once, so the list never gives a verdict on texts it has not seen;
  // while editing, 300 ms after each burst of typing.
  const showsCard = expanded && !loading && current !== null && recommendationViewKind(current) === 'pending';
  const unchecked = claims === null;
  useEffect(() => {
    const v = validator.current;
    if (!v) return;
    if (editing) v.schedule(subject, body);
    else if (showsCard && unchecked) v.checkNow(subject, body);
    else v.cancel();
  }, [editing, subject, body, debtorId, showsCard, unchecked]);

  useEffect(() => () => validator.current?.cancel(), []);

  const reload = async () => {
    try {
      const recommendations = await api.listRecommendationsForDebtor(debtorId);
      const latest = recommendations[0] ?? null;
      setCurrent(latest);
      if (latest) {
        // Claims of another recommendation's draft say nothing about this one.
        if (latest.id !== workingFrom.current) clearClaims();
        takeWorkingTexts(latest);
      }
    } catch (err) {
      setError(errorText(err));
    }
  };

  const analyse = async (regeneration: boolean) => {
    if (regeneration && regenerationsUsed >= MAX_REGENERATIONS) return;
    setAnalysing(true);
    setError('');
    try {
      const rec = await api.analyzeDebtor(debtorId);
      setCurrent(rec);
      takeWorkingTexts(rec);
      clearClaims();
      if (regeneration) setRegenerationsUsed((n) => n + 1);
      setEditing(false);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setAnalysing(false);
    }
  };

  const openComposer = (rec: RecommendationView) => setComposer({ recommendationId: rec.id, subject: subject === '' ? null : subject, body });

  const decide = async (decision: 'accept' | 'reject') => {
    if (!current) return;
    setDeciding(true);
    setError('');
    try {
      await api.decideRecommendation(current.id, decision);
      if (decision === 'accept') {
        setCurrent({ ...current, status: 'ACCEPTED' });
        openComposer(current);
      } else {
        await reload();
      }
    } catch (err) {
      setError(errorText(err));
    } finally {
      setDeciding(false);
    }
  };

  const confirm = async (delivered: boolean) => {
    if (!current?.uncertain_attempt_id) return;
    setConfirming(true);
    setError('');
    try {
      await api.confirmUncertainAttempt(current.uncertain_attempt_id, delivered);
      await reload();
      // A confirmed delivery is logged as a communication, as a send is.
      if (delivered) onSendComplete?.();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setConfirming(false);
    }
  };

  const analyseButton = (
    <Button disabled={analysing} onClick={() => void analyse(false)}>
      Analyze debtor
    </Button>
  );

  const content = () => {
    if (loading) {
      return (
        <div className="copilot-panel__center">
          <Spinner />
        </div>
      );
    }
    if (providers !== null && providers.length === 0) return <p className="copilot-panel__muted">Copilot is not enabled. Ask your administrator.</p>;
    if (!current) {
      return (
        <div className="copilot-panel__pre-run">
          {analyseButton}
          <p className="copilot-panel__hint">Recommendations expire 72 hours after creation.</p>
        </div>
      );
    }
    switch (recommendationViewKind(current)) {
      case 'uncertain':
        return (
          <div className="copilot-panel__uncertain">
            <div className="copilot-panel__uncertain-title">The provider did not confirm delivery.</div>
            <div className="copilot-panel__uncertain-text">The message may or may not have been sent.</div>
            <div className="copilot-panel__actions">
              <Button size="sm" disabled={confirming} onClick={() => void confirm(true)}>
                Confirm delivered
              </Button>
              <Button size="sm" variant="ghost" disabled={confirming} onClick={() => void confirm(false)}>
                Confirm not delivered
              </Button>
            </div>
          </div>
        );
      case 'pending':
        return (
          <RecommendationCard
            rec={current}
            editing={editing}
            subject={subject}
            body={body}
            claims={claims}
            claimsMayBeStale={claimsMayBeStale}
            validationError={validationError}
            deciding={deciding}
            analysing={analysing}
            regenerationsUsed={regenerationsUsed}
            onEdit={() => setEditing(true)}
            onCancelEdit={() => {
              setEditing(false);
              takeWorkingTexts(current);
              clearClaims();
            }}
            onSaveEdit={() => setEditing(false)}
            onSubject={setSubject}
            onBody={setBody}
            onAccept={() => void decide('accept')}
            onReject={() => void decide('reject')}
            onRegenerate={() => void analyse(true)}
          />
        );
      case 'accepted':
        return (
          <div className="copilot-panel__section">
            <p className="copilot-panel__status-ok">Accepted. Edit and send from the composer, or let it expire.</p>
            <div>
              <Button onClick={() => openComposer(current)}>Open composer</Button>
            </div>
          </div>
        );
      case 'sent':
        return (
          <div className="copilot-panel__section">
            <p className="copilot-panel__status-ok">{sentText(current)}</p>
            <div>{analyseButton}</div>
          </div>
        );
      case 'expired':
      case 'rejected':
        return (
          <div className="copilot-panel__section">
            <p className="copilot-panel__muted">
              {current.status === 'EXPIRED' ? 'This recommendation has expired.' : 'This recommendation was rejected.'}
            </p>
            <div>{analyseButton}</div>
          </div>
        );
      case 'send-uncertain':
        return <p className="copilot-panel__muted">The provider did not confirm delivery.</p>;
      default:
        return null;
    }
  };

  return (
    <>
      <section className="copilot-panel">
        <button type="button" className="copilot-panel__header" aria-expanded={expanded} onClick={() => setExpanded((e) => !e)}>
          <span className="copilot-panel__header-title">
            {expanded ? <ChevronDown size={16} /> : <ChevronRight size={16} />}
            Copilot
          </span>
          <span className="copilot-panel__header-subtitle">AI drafts a message for {debtorName}. Nothing is sent without your approval.</span>
        </button>
        {expanded && (
          <div className="copilot-panel__body">
            <ErrorBanner message={error} />
            {content()}
          </div>
        )}
      </section>
      {composer && current && expanded && (
        <SendMessageModal
          key={composer.recommendationId}
          debtorId={debtorId}
          debtorName={debtorName}
          mode="copilot"
          prefill={{ recommendation_id: composer.recommendationId, subject: composer.subject, body: composer.body }}
          channelFilter={composerChannelFor(current.channel)}
          onClose={() => setComposer(null)}
          onSent={() => {
            setComposer(null);
            void reload().then(() => onSendComplete?.());
          }}
        />
      )}
    </>
  );
}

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
