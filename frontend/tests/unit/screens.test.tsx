import { test } from 'node:test';
import assert from 'node:assert/strict';
import { renderToStaticMarkup } from 'react-dom/server';
import type { LocalConnector } from '../../src/api/types';
import { CommunicationToolsView } from '../../src/screens/communication-tools/CommunicationToolsPage';
import { CopilotView } from '../../src/screens/copilot/CopilotPage';
import { disclosureToStore, SettingsView, type SettingsViewProps } from '../../src/screens/settings/SettingsPage';

const noop = () => undefined;
const flat = (html: string) => html.replace(/<[^>]+>/g, '|').replace(/\|+/g, '|');

test('communication tools: spinner first, then the empty card or one card per connector', () => {
  assert.ok(renderToStaticMarkup(<CommunicationToolsView connectors={[]} loading error="" />).includes('Loading communication tools...'));
  const empty = renderToStaticMarkup(<CommunicationToolsView connectors={[]} loading={false} error="sync down" />);
  assert.ok(empty.includes('sync down'));
  assert.ok(empty.includes('Your administrator has not enabled any communication tools yet. Contact your administrator to enable a channel.'));
  const connectors = [
    { connector_code: 'gemini-ai', tier: 'premium', status: 'ENABLED' },
    { connector_code: 'twilio-sms', tier: 'standard', status: 'PAUSED' },
  ] as LocalConnector[];
  const html = renderToStaticMarkup(<CommunicationToolsView connectors={connectors} loading={false} error="" />);
  assert.ok(flat(html).includes('|gemini-ai|premium|ENABLED|twilio-sms|standard|PAUSED|'), flat(html));
  assert.equal(html.match(/communication-tools-page__badge--enabled/g)?.length, 1);
});

test('copilot screen: providers with a dash for no model, and the disclosure only when not blank', () => {
  const html = renderToStaticMarkup(
    <CopilotView
      providers={[
        { connector_code: 'gemini-ai', tier: 'premium', model: 'gemini-2.0' },
        { connector_code: 'openai-compatible', tier: 'standard', model: null },
      ]}
      disclosure={'Line one\n<b>two</b>'}
      loading={false}
      error=""
    />,
  );
  const text = flat(html);
  assert.ok(text.includes('|Connector|Tier|Model|gemini-ai|premium|gemini-2.0|openai-compatible|standard|—|'), text);
  assert.ok(html.includes('copilot-page__disclosure">Line one\n&lt;b&gt;two&lt;/b&gt;</pre>'));
  assert.ok(text.includes('It is labeled |Fallback — AI unavailable|.'));
  for (const disclosure of [' \n\t ', null]) {
    const blank = renderToStaticMarkup(<CopilotView providers={[]} disclosure={disclosure} loading={false} error="Failed" />);
    assert.ok(blank.includes('No disclosure text configured.'));
    assert.ok(blank.includes('No AI provider is enabled for this organization on this device.'));
    assert.ok(blank.includes('How it works') && blank.includes('What to expect'));
  }
});

const settings = (over: Partial<SettingsViewProps> = {}): SettingsViewProps => ({
  text: '',
  saving: false,
  saved: false,
  error: '',
  dataDir: '/home/agent/.local/share/com.tarnu.agent',
  dataError: '',
  syncStatus: 'synced',
  onText: noop,
  onSave: noop,
  ...over,
});

test('settings show the fixed facts, the real data directory and no planning wording', () => {
  const html = renderToStaticMarkup(<SettingsView {...settings()} />);
  const text = flat(html);
  assert.ok(text.includes('|App name|TARNU Agent|Version|0.0.0|Bundle id|com.tarnu.agent|Product name|tarnu-agent|'), text);
  assert.ok(text.includes('|Database file|tarnu-agent.db|App data dir|/home/agent/.local/share/com.tarnu.agent|'), text);
  assert.ok(text.includes('Current status: Synced.'));
  assert.equal(/phase|%APPDATA%|resolves at runtime/i.test(html), false);
  assert.ok(/>Save</.test(html) && !html.includes('Disclosure text saved.'));

  const busy = renderToStaticMarkup(<SettingsView {...settings({ saving: true, saved: false, error: 'database is locked' })} />);
  assert.ok(/disabled=""[^>]*>Saving...</.test(busy) && busy.includes('database is locked'));
  assert.ok(renderToStaticMarkup(<SettingsView {...settings({ saved: true })} />).includes('Disclosure text saved.'));
});

test('a disclosure is stored trimmed, and blanks clear it', () => {
  const cases: [string, string | null][] = [
    ['', null],
    ['   \n\t', null],
    ['  Reply STOP to opt out.  ', 'Reply STOP to opt out.'],
    ['Line 1\n Line 2', 'Line 1\n Line 2'],
  ];
  for (const [typed, stored] of cases) assert.equal(disclosureToStore(typed), stored, JSON.stringify(typed));
});
