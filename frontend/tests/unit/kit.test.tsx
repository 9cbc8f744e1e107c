import { test } from 'node:test';
import assert from 'node:assert/strict';
import { renderToStaticMarkup } from 'react-dom/server';
import { Avatar, Button, Card, ErrorBanner, Modal, Spinner } from '../../src/components';
import { titleFor } from '../../src/frame/TopHeader';
import { navItems } from '../../src/frame/Sidebar';

test('an error banner shows any non-empty text, as text', () => {
  assert.equal(renderToStaticMarkup(<ErrorBanner message="" />), '');
  assert.match(renderToStaticMarkup(<ErrorBanner message="   " />), /class="error-banner"/);
  const html = renderToStaticMarkup(<ErrorBanner message={'<img src=x onerror=alert(1)>'} />);
  assert.ok(html.includes('&lt;img src=x onerror=alert(1)&gt;'), html);
});

test('buttons carry their variant classes and a loading button is disabled', () => {
  const cases: [JSX.Element, string, boolean][] = [
    [<Button>Go</Button>, 'btn btn--primary', false],
    [<Button variant="ghost" size="sm">Go</Button>, 'btn btn--ghost btn--size-sm', false],
    [<Button variant="danger" iconOnly fullWidth className="x">Go</Button>, 'btn btn--danger btn--icon-only btn--full x', false],
    [<Button loading disabled={false}>Go</Button>, 'btn btn--primary', true],
    [<Button disabled>Go</Button>, 'btn btn--primary', true],
  ];
  for (const [element, classes, disabled] of cases) {
    const html = renderToStaticMarkup(element);
    assert.ok(html.includes(`class="${classes}"`), html);
    assert.equal(html.includes('disabled'), disabled, html);
    assert.ok(html.includes('type="button"'), html);
  }
});

test('avatars size their initials at four tenths of the circle', () => {
  assert.match(renderToStaticMarkup(<Avatar name="Agent" size={28} />), /font-size:11px[^>]*>AG</);
  assert.match(renderToStaticMarkup(<Avatar name="Ana Lopez" />), /width:32px;height:32px;font-size:13px[^>]*>AL</);
  assert.match(renderToStaticMarkup(<Spinner />), /role="status" aria-label="Loading" style="width:40px;height:40px"/);
});

test('a closed modal renders nothing; an open one has its close cross, title, body and footer and is named by its title', () => {
  assert.equal(renderToStaticMarkup(<Modal open={false} onClose={() => undefined} title="T" />), '');
  const html = renderToStaticMarkup(
    <Modal open onClose={() => undefined} title="Add Debt" footer={<span>F</span>}>
      body
    </Modal>,
  );
  const order = ['modal__overlay', 'modal__box', 'aria-label="Close"', 'modal__title', 'modal__body', 'modal__footer'];
  const positions = order.map((part) => html.indexOf(part));
  assert.ok(positions.every((p, i) => p >= 0 && (i === 0 || p > positions[i - 1])), html);
  // The dialog is named by its title; one without a title points at nothing.
  const labelledBy = /role="dialog"[^>]*aria-labelledby="([^"]+)"/.exec(html)?.[1];
  assert.ok(labelledBy !== undefined && html.includes(`id="${labelledBy}" class="modal__title">Add Debt<`), html);
  assert.ok(!renderToStaticMarkup(<Modal open onClose={() => undefined} />).includes('aria-labelledby'));
  assert.equal(renderToStaticMarkup(<Card>x</Card>), '<div class="card"><div class="card__body">x</div></div>');
});

test('header titles follow the path, and the navigation keeps its order', () => {
  const cases: [string, string][] = [
    ['/', 'Today'],
    ['/plan', 'Plan'],
    ['/support', 'Support'],
    ['/debtors', 'Debtors'],
    ['/debtors/abc', 'Debtor Profile'],
    ['/nowhere', 'TARNU'],
    ['/constructor', 'TARNU'],
  ];
  for (const [path, title] of cases) assert.equal(titleFor(path), title, path);
  assert.deepEqual(
    navItems.map((i) => i.label),
    ['Today', 'Plan', 'Debtors', 'Communication Tools', 'Actions', 'Documents', 'Copilot', 'Support', 'Settings'],
  );
  assert.deepEqual(navItems.filter((i) => i.disabled).map((i) => i.path), ['/support']);
});
