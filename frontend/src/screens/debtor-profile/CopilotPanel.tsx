import './copilot-panel.css';
import { useEffect, useReducer, useRef } from 'react';
import { ChevronDown, ChevronRight } from 'lucide-react';
import { api } from '../../api';
import { errorText } from '../../api/error-text';
import type { CopilotProvider, FactClaim, RecommendationView } from '../../api/types';
import { Button, ErrorBanner, Spinner } from '../../components';
import { composerChannelFor } from '../../lib/connector-codes';
import { DraftValidator, MAX_REGENERATIONS, recommendationViewKind, sentText } from './copilot-rules';
import { RecommendationCard } from './RecommendationCard';
import { SendMessageModal } from './SendMessageModal';

export { RecommendationCard, type RecommendationCardProps } from './RecommendationCard';

interface ComposerState {
  recommendationId: string;
  subject: string | null;
  body: string;
}

// The agent's working copy of the shown draft. `from`: the recommendation it was taken from, so a
// load that finds that one still the newest keeps the agent's edits.
interface Draft {
  mode: 'viewing' | 'editing';
  subject: string;
  body: string;
  from: string | null;
}

// The claim check of the working texts. claims null: not checked yet, so no verdict is shown.
interface ClaimCheck {
  claims: FactClaim[] | null;
  mayBeStale: boolean;
  error: string;
}

// The requests in flight; each disables its own controls only.
interface Pending {
  loading: boolean;
  analysing: boolean;
  deciding: boolean;
  confirming: boolean;
}

interface PanelState {
  expanded: boolean;
  providers: CopilotProvider[] | null;
  current: RecommendationView | null;
  pending: Pending;
  error: string;
  draft: Draft;
  check: ClaimCheck;
  regenerationsUsed: number;
  composer: ComposerState | null;
}

type PanelEvent =
  | { type: 'toggled' }
  | { type: 'started'; request: keyof Pending }
  | { type: 'finished'; request: keyof Pending }
  | { type: 'failed'; error: string }
  | { type: 'loaded'; providers: CopilotProvider[]; latest: RecommendationView | null }
  | { type: 'reloaded'; latest: RecommendationView | null }
  | { type: 'analysed'; rec: RecommendationView; regeneration: boolean }
  | { type: 'accepted'; rec: RecommendationView; subject: string; body: string }
  | { type: 'composerOpened'; rec: RecommendationView; subject: string; body: string }
  | { type: 'composerClosed' }
  | { type: 'editStarted' }
  | { type: 'editSaved' }
  | { type: 'editCancelled' }
  | { type: 'subjectTyped'; text: string }
  | { type: 'bodyTyped'; text: string }
  | { type: 'claimsChecked'; claims: FactClaim[] }
  | { type: 'checkFailed'; error: string };

const UNCHECKED: ClaimCheck = { claims: null, mayBeStale: false, error: '' };

const initialState: PanelState = {
  expanded: false,
  providers: null,
  current: null,
  pending: { loading: false, analysing: false, deciding: false, confirming: false },
  error: '',
  draft: { mode: 'viewing', subject: '', body: '', from: null },
  check: UNCHECKED,
  regenerationsUsed: 0,
  composer: null,
};

const workingTexts = (draft: Draft, rec: RecommendationView | null): Draft => ({
  ...draft,
  subject: rec?.draft_subject ?? '',
  body: rec?.draft_body ?? '',
  from: rec?.id ?? null,
});

const composerFor = (rec: RecommendationView, subject: string, body: string): ComposerState => ({
  recommendationId: rec.id,
  subject: subject === '' ? null : subject,
  body,
});

function panelReducer(state: PanelState, event: PanelEvent): PanelState {
  switch (event.type) {
    case 'toggled':
      return { ...state, expanded: !state.expanded };
    case 'started':
      // A request starts with the last one's error cleared.
      return { ...state, pending: { ...state.pending, [event.request]: true }, error: '' };
    case 'finished':
      return { ...state, pending: { ...state.pending, [event.request]: false } };
    case 'failed':
      return { ...state, error: event.error };
    case 'loaded': {
      const next = { ...state, providers: event.providers, current: event.latest };
      if (event.latest !== null && event.latest.id === state.draft.from) return next;
      return { ...next, draft: workingTexts(state.draft, event.latest), check: UNCHECKED };
    }
    case 'reloaded': {
      if (!event.latest) return { ...state, current: null };
      // Claims of another recommendation's draft say nothing about this one.
      const check = event.latest.id !== state.draft.from ? UNCHECKED : state.check;
      return { ...state, current: event.latest, draft: workingTexts(state.draft, event.latest), check };
    }
    case 'analysed':
      return {
        ...state,
        current: event.rec,
        draft: { ...workingTexts(state.draft, event.rec), mode: 'viewing' },
        check: UNCHECKED,
        regenerationsUsed: state.regenerationsUsed + (event.regeneration ? 1 : 0),
      };
    case 'accepted':
      return { ...state, current: { ...event.rec, status: 'ACCEPTED' }, composer: composerFor(event.rec, event.subject, event.body) };
    case 'composerOpened':
      return { ...state, composer: composerFor(event.rec, event.subject, event.body) };
    case 'composerClosed':
      return { ...state, composer: null };
    case 'editStarted':
      return { ...state, draft: { ...state.draft, mode: 'editing' } };
    case 'editSaved':
      return { ...state, draft: { ...state.draft, mode: 'viewing' } };
    case 'editCancelled':
      return { ...state, draft: { ...workingTexts(state.draft, state.current), mode: 'viewing' }, check: UNCHECKED };
    case 'subjectTyped':
      return { ...state, draft: { ...state.draft, subject: event.text } };
    case 'bodyTyped':
      return { ...state, draft: { ...state.draft, body: event.text } };
    case 'claimsChecked':
      return { ...state, check: { claims: event.claims, mayBeStale: false, error: '' } };
    case 'checkFailed':
      return { ...state, check: { ...state.check, mayBeStale: true, error: event.error } };
  }
}

// The profile's collapsible copilot section: ask for a recommendation, edit its draft under live
// claim checks, accept or reject it, hand it to the composer and settle an unconfirmed delivery.
// The panel itself never sends.
export function CopilotPanel({ debtorId, debtorName, onSendComplete }: { debtorId: string; debtorName: string; onSendComplete?: () => void }) {
  const [state, dispatch] = useReducer(panelReducer, initialState);
  const { expanded, providers, current, pending, error, draft, check, regenerationsUsed, composer } = state;
  const { subject, body } = draft;
  const editing = draft.mode === 'editing';
  const debtorRef = useRef(debtorId);
  debtorRef.current = debtorId;

  const validator = useRef<DraftValidator | null>(null);
  if (validator.current === null) {
    validator.current = new DraftValidator(
      (s, b) => api.validateDraftForCopilot(debtorRef.current, s, b),
      (outcome) => dispatch(outcome.ok ? { type: 'claimsChecked', claims: outcome.claims } : { type: 'checkFailed', error: errorText(outcome.error) }),
    );
  }

  useEffect(() => {
    if (!expanded) return;
    let cancelled = false;
    dispatch({ type: 'started', request: 'loading' });
    void (async () => {
      try {
        const [list, recommendations] = await Promise.all([api.listCopilotProviders(), api.listRecommendationsForDebtor(debtorId)]);
        if (cancelled) return;
        dispatch({ type: 'loaded', providers: list, latest: recommendations[0] ?? null });
      } catch (err) {
        if (!cancelled) dispatch({ type: 'failed', error: errorText(err) });
      } finally {
        if (!cancelled) dispatch({ type: 'finished', request: 'loading' });
      }
    })();
    return () => {
      cancelled = true;
    };
  }, [expanded, debtorId]);

  // A shown draft is checked at once, so the list never gives a verdict on texts it has not seen;
  // while editing, 300 ms after each burst of typing.
  const showsCard = expanded && !pending.loading && current !== null && recommendationViewKind(current) === 'pending';
  const unchecked = check.claims === null;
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
      dispatch({ type: 'reloaded', latest: recommendations[0] ?? null });
    } catch (err) {
      dispatch({ type: 'failed', error: errorText(err) });
    }
  };

  const analyse = async (regeneration: boolean) => {
    if (regeneration && regenerationsUsed >= MAX_REGENERATIONS) return;
    dispatch({ type: 'started', request: 'analysing' });
    try {
      const rec = await api.analyzeDebtor(debtorId);
      dispatch({ type: 'analysed', rec, regeneration });
    } catch (err) {
      dispatch({ type: 'failed', error: errorText(err) });
    } finally {
      dispatch({ type: 'finished', request: 'analysing' });
    }
  };

  const openComposer = (rec: RecommendationView) => dispatch({ type: 'composerOpened', rec, subject, body });

  const decide = async (decision: 'accept' | 'reject') => {
    if (!current) return;
    // The composer gets the texts as they were when the agent accepted.
    const texts = { subject, body };
    dispatch({ type: 'started', request: 'deciding' });
    try {
      await api.decideRecommendation(current.id, decision);
      if (decision === 'accept') dispatch({ type: 'accepted', rec: current, ...texts });
      else await reload();
    } catch (err) {
      dispatch({ type: 'failed', error: errorText(err) });
    } finally {
      dispatch({ type: 'finished', request: 'deciding' });
    }
  };

  const confirm = async (delivered: boolean) => {
    if (!current?.uncertain_attempt_id) return;
    dispatch({ type: 'started', request: 'confirming' });
    try {
      await api.confirmUncertainAttempt(current.uncertain_attempt_id, delivered);
      await reload();
      // A confirmed delivery is logged as a communication, as a send is.
      if (delivered) onSendComplete?.();
    } catch (err) {
      dispatch({ type: 'failed', error: errorText(err) });
    } finally {
      dispatch({ type: 'finished', request: 'confirming' });
    }
  };

  const analyseButton = (
    <Button disabled={pending.analysing} onClick={() => void analyse(false)}>
      Analyze debtor
    </Button>
  );

  const content = () => {
    if (pending.loading) {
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
              <Button size="sm" disabled={pending.confirming} onClick={() => void confirm(true)}>
                Confirm delivered
              </Button>
              <Button size="sm" variant="ghost" disabled={pending.confirming} onClick={() => void confirm(false)}>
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
            claims={check.claims}
            claimsMayBeStale={check.mayBeStale}
            validationError={check.error}
            deciding={pending.deciding}
            analysing={pending.analysing}
            regenerationsUsed={regenerationsUsed}
            onEdit={() => dispatch({ type: 'editStarted' })}
            onCancelEdit={() => dispatch({ type: 'editCancelled' })}
            onSaveEdit={() => dispatch({ type: 'editSaved' })}
            onSubject={(text) => dispatch({ type: 'subjectTyped', text })}
            onBody={(text) => dispatch({ type: 'bodyTyped', text })}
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
        <button type="button" className="copilot-panel__header" aria-expanded={expanded} onClick={() => dispatch({ type: 'toggled' })}>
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
          onClose={() => dispatch({ type: 'composerClosed' })}
          onSent={() => {
            dispatch({ type: 'composerClosed' });
            void reload().then(() => onSendComplete?.());
          }}
        />
      )}
    </>
  );
}
