import { test } from 'node:test';
import assert from 'node:assert/strict';
import { renderToStaticMarkup } from 'react-dom/server';
import { Button, FormModal, PersonFields, RetryError } from '../../src/components';
import { DebtorSearchField, editedDebtorFields } from '../../src/widgets';
import { withCollateral } from '../../src/screens/debtor-profile/relation-rules';
import type { Debtor } from '../../src/api/types';

const noop = () => undefined;

const inOrder = (html: string, parts: string[]) => {
  const positions = parts.map((part) => html.indexOf(part));
  return positions.every((p, i) => p >= 0 && (i === 0 || p > positions[i - 1]));
};

test('a record dialog shows its title, error line, body and footer in order, and locks its buttons while saving', () => {
  const cases = [
    { saving: false, error: '', submit: 'Create Debt', disabledButtons: 0 },
    { saving: true, error: '', submit: 'Saving...', disabledButtons: 3 },
    { saving: false, error: '<b>Amount must be a non-negative number</b>', submit: 'Create Debt', disabledButtons: 0 },
  ];
  for (const c of cases) {
    const html = renderToStaticMarkup(
      <FormModal
        title="Add Debt"
        saving={c.saving}
        error={c.error}
        submitLabel="Create Debt"
        onSubmit={noop}
        onClose={noop}
        extraActions={
          <Button variant="danger" disabled={c.saving}>
            Delete
          </Button>
        }
      >
        <p>fields</p>
      </FormModal>,
    );
    const trace = JSON.stringify(c);
    assert.ok(inOrder(html, ['modal__title">Add Debt', 'modal__body', '<p>fields</p>', 'modal__footer', '>Delete<', '>Cancel<', `>${c.submit}<`]), trace);
    assert.equal(html.includes('form-modal__error'), c.error !== '', trace);
    assert.equal(html.includes('<b>'), false, trace);
    assert.equal(html.match(/disabled=""/g)?.length ?? 0, c.disabledButtons, trace);
  }
});

test('person fields label and name each control after the given prefix and show the values', () => {
  const html = renderToStaticMarkup(
    <PersonFields idPrefix="relation" value={{ name: 'Ana', surname: 'Lopez', email: 'a@b.c', phone: '' }} onChange={noop} />,
  );
  assert.ok(
    inOrder(html, [
      'for="relation-name" class="label">Name *',
      'id="relation-name" class="input" value="Ana"',
      'for="relation-surname" class="label">Surname *',
      'id="relation-surname" class="input" value="Lopez"',
      'for="relation-email" class="label">Email',
      'id="relation-email" type="email" class="input" value="a@b.c"',
      'for="relation-phone" class="label">Phone',
      'id="relation-phone" class="input" value=""',
    ]),
    html,
  );
});

test('the debtor search list carries the shared and the dialog classes, with an email line only where there is one', () => {
  const debtor = (id: string, email: string | null) => ({ id, name: 'Bruno', surname: 'Silva', email }) as Debtor;
  const state = {
    search: 'sil',
    setSearch: noop,
    results: [debtor('1', 'b@s.pt'), debtor('2', null)],
    setResults: noop,
    searching: true,
    onSearch: async () => undefined,
  };
  const html = renderToStaticMarkup(
    <DebtorSearchField block="relation-edit-modal" id="relation-search" placeholder="Name..." state={state} onPick={noop} />,
  );
  assert.ok(html.includes('id="relation-search" placeholder="Name..." class="input" value="sil"'), html);
  assert.ok(html.includes('class="debtor-search__searching relation-edit-modal__searching"'), html);
  assert.equal(html.match(/class="debtor-search__result relation-edit-modal__result"/g)?.length, 2, html);
  assert.equal(html.match(/relation-edit-modal__result-name">Silva, Bruno</g)?.length, 2, html);
  assert.equal(html.match(/relation-edit-modal__result-meta">b@s.pt</g)?.length, 1, html);
  assert.equal(html.includes('result-meta"><'), false, html);

  const idle = renderToStaticMarkup(
    <DebtorSearchField block="x" id="s" placeholder="" state={{ ...state, searching: false, results: [] }} onPick={noop} />,
  );
  assert.equal(idle.includes('__searching'), false, idle);
  assert.equal(idle.includes('<ul'), false, idle);
});

test('a failed load shows its text beside a Retry link, and nothing without a failure', () => {
  assert.equal(renderToStaticMarkup(<RetryError message="" onRetry={noop} />), '');
  const html = renderToStaticMarkup(<RetryError message="Database not unlocked" onRetry={noop} />);
  assert.ok(inOrder(html, ['class="retry-error"', 'role="alert">Database not unlocked<', 'class="retry-error__retry">Retry<']), html);
});

test('the forms that save a debtor send the fields they do not show as the debtor has them', () => {
  // A field the host added that neither form knows of.
  const stored = {
    id: 'p1',
    organization_id: 'o',
    name: 'Bruno',
    surname: 'Silva',
    email: null,
    phone: '+351 1',
    nickname: 'Bru',
    data: { opt_out: { sms: true } },
    created_at: 'c',
    updated_at: 'u',
  } as Debtor;
  const { id: _id, organization_id: _org, created_at: _c, updated_at: _u, ...fields } = stored;

  const person = { name: 'Ana', surname: 'Lopez', email: 'a@l.pt', phone: '' };
  assert.deepEqual(pickFields(editedDebtorFields(stored, person, stored.data)), { ...fields, ...person });
  assert.deepEqual(editedDebtorFields(null, person, {}), { ...person, data: {} });

  const linked = withCollateral(stored, { type: 'Car', description: 'Blue' });
  assert.deepEqual(pickFields(linked), {
    ...fields,
    data: { opt_out: { sms: true }, collateral: { type: 'Car', description: 'Blue' } },
  });
});

// The fields of a debtor the page writes back: all but its keys and times.
function pickFields(sent: object): Record<string, unknown> {
  const out: Record<string, unknown> = { ...sent };
  for (const key of ['id', 'organization_id', 'created_at', 'updated_at']) delete out[key];
  return out;
}
