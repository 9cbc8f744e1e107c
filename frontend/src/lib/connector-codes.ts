// Connector codes name their channel by their last word: "-sms", "-email", "-voice".
import type { LocalConnector } from '../api/types';

export type Channel = 'email' | 'sms' | 'voice';

export const isSms = (code: string | null | undefined) => Boolean(code && code.endsWith('-sms'));
export const isEmail = (code: string | null | undefined) => Boolean(code && code.endsWith('-email'));
export const isVoice = (code: string | null | undefined) => Boolean(code && code.endsWith('-voice'));

export interface ContactDetails {
  phone: string;
  email: string;
}

export function defaultRecipientFor(code: string | null | undefined, contact: ContactDetails): string {
  if (isSms(code)) return contact.phone;
  if (isEmail(code)) return contact.email;
  return '';
}

export function recipientLabelFor(code: string | null | undefined): string {
  if (isSms(code)) return 'Phone';
  if (isEmail(code)) return 'Email';
  return 'Recipient';
}

export function recipientPlaceholderFor(code: string | null | undefined): string {
  if (isSms(code)) return '+63...';
  if (isEmail(code)) return 'debtor@example.com';
  return '';
}

export function channelGroupOf(code: string): string {
  if (isSms(code)) return 'SMS';
  if (isEmail(code)) return 'Email';
  if (isVoice(code)) return 'Voice';
  return 'Other';
}

export function connectorDisplayName(code: string): string {
  return code
    .split('-')
    .map((piece) => (piece === '' ? piece : piece[0].toUpperCase() + piece.slice(1)))
    .join(' ');
}

// The connectors the composer offers: enabled, of a known channel, and of the filter's channel
// when there is one; in the order received.
export function offeredConnectors(connectors: LocalConnector[], filter?: Channel): LocalConnector[] {
  return connectors.filter((c) => {
    if (c.status !== 'ENABLED') return false;
    if (filter) return c.connector_code.endsWith(`-${filter}`);
    return isSms(c.connector_code) || isEmail(c.connector_code) || isVoice(c.connector_code);
  });
}

export function chooseConnector(offered: LocalConnector[], preset: string | undefined): string {
  if (preset && offered.some((c) => c.connector_code === preset)) return preset;
  return offered[0]?.connector_code ?? '';
}

// The composer's channel filter for a recommendation's channel.
export function composerChannelFor(channel: string | null | undefined): Channel | undefined {
  if (channel === 'Email') return 'email';
  if (channel === 'Sms') return 'sms';
  if (channel === 'Voice') return 'voice';
  return undefined;
}
