import { test } from 'node:test';
import assert from 'node:assert/strict';
import { syncBadgeFor } from '../../src/lib/sync-badge';
import { checkGates } from '../../src/lib/gate';

test('engine status texts map to their badge', () => {
  const cases: [unknown, string, string][] = [
    ['synced', 'Synced', 'synced'],
    ['pending', 'Syncing', 'pending'],
    ['connecting', 'Connecting', 'connecting'],
    ['offline', 'Offline', 'offline'],
    ['disabled', 'Sync off', 'disabled'],
    ['error: relay refused', 'Sync problem', 'error'],
    ['error', 'Sync problem', 'error'],
    ['errors everywhere', 'Sync problem', 'error'],
    ['Synced', 'Sync off', 'disabled'],
    [' synced', 'Sync off', 'disabled'],
    ['', 'Sync off', 'disabled'],
    [null, 'Sync off', 'disabled'],
    [42, 'Sync off', 'disabled'],
  ];
  for (const [status, label, modifier] of cases) {
    assert.deepEqual(syncBadgeFor(status), { label, modifier }, JSON.stringify(status));
  }
});

type Step = 'ok' | 'fail' | boolean;

function gates(token: Step, unlocked: Step, enrolled: Step) {
  const calls: string[] = [];
  const reply = (name: string, step: Step) => () => {
    calls.push(name);
    if (step === 'fail') return Promise.reject('boom');
    return Promise.resolve(step === 'ok' ? 'token' : step);
  };
  return {
    calls,
    commands: {
      getAuthToken: reply('get_auth_token', token),
      isDatabaseUnlocked: reply('is_database_unlocked', unlocked),
      isEnrolled: reply('is_enrolled', enrolled),
    },
  };
}

test('the gate check stops at the first gate that is not passed', async () => {
  const cases: [Step, Step, Step, string, string[]][] = [
    ['fail', true, true, 'login', ['get_auth_token']],
    ['ok', false, true, 'unlock', ['get_auth_token', 'is_database_unlocked']],
    ['ok', 'fail', true, 'unlock', ['get_auth_token', 'is_database_unlocked']],
    ['ok', true, false, 'enroll', ['get_auth_token', 'is_database_unlocked', 'is_enrolled']],
    ['ok', true, 'fail', 'enroll', ['get_auth_token', 'is_database_unlocked', 'is_enrolled']],
    ['ok', true, true, 'shell', ['get_auth_token', 'is_database_unlocked', 'is_enrolled']],
  ];
  for (const [token, unlocked, enrolled, state, calls] of cases) {
    const g = gates(token, unlocked, enrolled);
    assert.equal(await checkGates(g.commands), state);
    assert.deepEqual(g.calls, calls);
  }
});
