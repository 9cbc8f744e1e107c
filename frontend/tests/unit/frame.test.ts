import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startStatusPoll, syncBadgeFor, syncPollDelay } from '../../src/lib/sync-badge';
import { checkGates, runLogout } from '../../src/lib/gate';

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

// A clock that runs timers in order of their due time, letting replies settle in between.
class FakeClock {
  now = 0;
  private next = 1;
  private timers = new Map<number, { at: number; run: () => void }>();
  set = (run: () => void, ms: number) => {
    const id = this.next++;
    this.timers.set(id, { at: this.now + ms, run });
    return id;
  };
  clear = (id: number) => {
    this.timers.delete(id);
  };
  pending() {
    return this.timers.size;
  }
  async advanceTo(until: number) {
    for (;;) {
      await new Promise((resolve) => setImmediate(resolve));
      const due = [...this.timers.entries()].filter(([, t]) => t.at <= until).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      this.timers.delete(due[0]);
      this.now = due[1].at;
      due[1].run();
    }
    this.now = until;
  }
}

test('the status poll slows down while the host does not answer and returns to its pace when it does', async () => {
  assert.deepEqual([0, 1, 2, 3, 4, 5, 6, 10].map(syncPollDelay), [2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000]);

  const clock = new FakeClock();
  const polls: number[] = [];
  const shown: unknown[] = [];
  let hostUp = true;
  const stop = startStatusPoll(
    () => {
      polls.push(clock.now);
      return hostUp ? Promise.resolve('synced') : Promise.reject(new TypeError('Failed to fetch'));
    },
    (status) => shown.push(status),
    clock,
  );
  await clock.advanceTo(6000);
  assert.deepEqual(polls, [0, 2000, 4000, 6000]);
  hostUp = false;
  polls.length = 0;
  await clock.advanceTo(200000);
  assert.deepEqual(polls, [8000, 12000, 20000, 36000, 68000, 128000, 188000]);
  assert.equal(shown.at(-1), null);
  hostUp = true;
  polls.length = 0;
  await clock.advanceTo(260000);
  assert.deepEqual(polls, [248000, 250000, 252000, 254000, 256000, 258000, 260000]);
  assert.equal(shown.at(-1), 'synced');
  stop();
  assert.equal(clock.pending(), 0);
});

test('a poll that is still pending does not hold the next one, and a reply after the stop is dropped', async () => {
  const clock = new FakeClock();
  const replies: ((status: string) => void)[] = [];
  const shown: unknown[] = [];
  const stop = startStatusPoll(() => new Promise((resolve) => replies.push(resolve)), (s) => shown.push(s), clock);
  await clock.advanceTo(4000);
  assert.equal(replies.length, 3, 'three polls are out while none has answered');
  replies[0]('pending');
  await clock.advanceTo(4000);
  assert.deepEqual(shown, ['pending']);
  stop();
  replies[1]('synced');
  await clock.advanceTo(10000);
  assert.deepEqual(shown, ['pending']);
  assert.equal(replies.length, 3);
});

test('a logout that fails keeps the agent signed in and gives the reason', async () => {
  const cases: [() => Promise<unknown>, { signedOut: boolean; error: string }][] = [
    [() => Promise.resolve(null), { signedOut: true, error: '' }],
    [() => Promise.reject('Failed to write /data/settings.dat: No space left on device'),
      { signedOut: false, error: 'Failed to write /data/settings.dat: No space left on device' }],
    [() => Promise.reject(new Error('')), { signedOut: false, error: 'Logout failed' }],
  ];
  for (const [logout, expected] of cases) assert.deepEqual(await runLogout(logout), expected);
});
