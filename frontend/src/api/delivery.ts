// Delivery commands: free message sends, send attempts, opt-outs and the disclosure text.
import { call, callNoValue, orNull } from './call';
import type { ConnectorMessage, ConnectorSendResult, SendAttemptRef } from './types';

export const deliveryApi = {
  sendConnectorMessage: (message: ConnectorMessage) =>
    call<ConnectorSendResult>('send_connector_message', {
      connectorCode: message.connectorCode,
      debtorId: message.debtorId,
      to: message.to,
      body: message.body,
      subject: orNull(message.subject),
    }),
  confirmUncertainAttempt: (attemptId: string, delivered: boolean) =>
    call<SendAttemptRef>('confirm_uncertain_attempt', { attemptId, delivered }),
  setDebtorOptOut: (debtorId: string, channel: string, value: boolean) =>
    callNoValue('set_debtor_opt_out', { debtorId, channel, value }),
  getDisclosureText: () => call<string | null>('get_disclosure_text'),
  setDisclosureText: (text: string | null) => callNoValue('set_disclosure_text', { text }),
};
