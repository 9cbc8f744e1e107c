// Copilot commands: recommendations, their drafts and their sends.
import { call, callNoValue } from './call';
import type { CopilotProvider, FactClaim, RecommendationSend, RecommendationView, SendAttemptOutcome } from './types';

export const copilotApi = {
  analyzeDebtor: (debtorId: string) => call<RecommendationView>('analyze_debtor', { debtorId }),
  listRecommendationsForDebtor: (debtorId: string) =>
    call<RecommendationView[]>('list_recommendations_for_debtor', { debtorId }),
  decideRecommendation: (id: string, decision: string) => callNoValue('decide_recommendation', { id, decision }),
  sendRecommendation: (send: RecommendationSend) =>
    call<SendAttemptOutcome>('send_recommendation', {
      input: {
        recommendation_id: send.recommendationId,
        connector_code: send.connectorCode,
        to: send.to,
        subject: send.subject,
        draft_body: send.draftBody,
      },
    }),
  listCopilotProviders: () => call<CopilotProvider[]>('list_copilot_providers'),
  validateDraftForCopilot: (debtorId: string, subject: string | null, body: string) =>
    call<FactClaim[]>('validate_draft_for_copilot', { debtorId, subject, body }),
};
