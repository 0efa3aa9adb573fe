import { describe, expect, it } from 'vitest';
import { TABBABLE, createFocusTrap, nextInCycle, type TrapElement, type TrapRoot } from './focusTrap';

describe('nextInCycle', () => {
  it('goes round the dialog both ways and comes in from outside at the near end', () => {
    const items = ['name', 'cancel', 'ok'];
    const cases: [string | null, boolean, string | null][] = [
      ['name', false, 'cancel'],
      ['ok', false, 'name'],
      ['name', true, 'ok'],
      ['cancel', true, 'name'],
      [null, false, 'name'],
      [null, true, 'ok'],
      ['outside', false, 'name'],
      ['outside', true, 'ok'],
    ];
    for (const [from, back, to] of cases) expect(nextInCycle(items, from, back), `${from} ${back}`).toBe(to);
    expect(nextInCycle(['only'], 'only', false)).toBe('only');
    expect(nextInCycle([], null, false)).toBeNull();
  });
});

// A page small enough to watch where the focus goes.
class Page {
  active: Node | null = null;
}

class Node implements TrapElement {
  isConnected = true;
  constructor(
    readonly page: Page,
    readonly name: string,
    readonly visible = true,
  ) {}
  focus() {
    this.page.active = this;
  }
  getClientRects() {
    return { length: this.visible ? 1 : 0 };
  }
}

class Dialog extends Node implements TrapRoot<Node> {
  selectors: string[] = [];
  constructor(
    page: Page,
    readonly children: Node[],
  ) {
    super(page, 'dialog');
  }
  querySelectorAll(selector: string) {
    this.selectors.push(selector);
    return this.children;
  }
  contains(other: unknown) {
    return this.children.includes(other as Node);
  }
}

function key(k: string, shiftKey = false) {
  let prevented = false;
  return {
    key: k,
    shiftKey,
    preventDefault: () => void (prevented = true),
    get prevented() {
      return prevented;
    },
  };
}

function open(children: (page: Page) => Node[], initial?: (nodes: Node[]) => Node) {
  const page = new Page();
  const opener = new Node(page, 'opener');
  opener.focus();
  const nodes = children(page);
  const dialog = new Dialog(page, nodes);
  let closed = 0;
  const trap = createFocusTrap(dialog, {
    active: () => page.active,
    onEscape: () => closed++,
    initial: initial?.(nodes) ?? null,
  });
  return { page, opener, dialog, trap, nodes, closed: () => closed };
}

const at = (page: Page) => (page.active as Node | null)?.name;

describe('createFocusTrap', () => {
  it('keeps Tab and Shift+Tab inside the dialog, skipping hidden controls', () => {
    const { page, trap, dialog } = open((p) => [new Node(p, 'name'), new Node(p, 'hidden', false), new Node(p, 'cancel'), new Node(p, 'ok')]);
    expect(at(page)).toBe('name');
    expect(dialog.selectors).toContain(TABBABLE);
    const walk: string[] = [];
    for (let i = 0; i < 4; i++) {
      const ev = key('Tab');
      expect(trap.key(ev)).toBe(true);
      expect(ev.prevented).toBe(true);
      walk.push(at(page)!);
    }
    expect(walk).toEqual(['cancel', 'ok', 'name', 'cancel']);
    trap.key(key('Tab', true));
    expect(at(page)).toBe('name');
    trap.key(key('Tab', true));
    expect(at(page)).toBe('ok');
  });

  it('starts at the control asked for, or at the dialog itself when it has none', () => {
    expect(at(open((p) => [new Node(p, 'name'), new Node(p, 'cancel')], (n) => n[1]).page)).toBe('cancel');
    const empty = open(() => []);
    expect(at(empty.page)).toBe('dialog');
    empty.trap.key(key('Tab'));
    expect(at(empty.page)).toBe('dialog');
  });

  it('closes on Escape and leaves other keys to the dialog', () => {
    const { trap, closed } = open((p) => [new Node(p, 'ok')]);
    const enter = key('Enter');
    expect(trap.key(enter)).toBe(false);
    expect(enter.prevented).toBe(false);
    expect(trap.key(key('Escape'))).toBe(true);
    expect(closed()).toBe(1);
  });

  it('pulls a focus that left the dialog back in', () => {
    const { page, trap, opener, nodes } = open((p) => [new Node(p, 'name'), new Node(p, 'ok')]);
    nodes[1].focus();
    trap.keepInside(nodes[1]);
    expect(at(page)).toBe('ok');
    opener.focus();
    trap.keepInside(opener);
    expect(at(page)).toBe('name');
  });

  it('gives the focus back to the opener when the dialog goes, unless the opener went too', () => {
    const kept = open((p) => [new Node(p, 'ok')]);
    kept.trap.release();
    expect(at(kept.page)).toBe('opener');
    const gone = open((p) => [new Node(p, 'ok')]);
    gone.opener.isConnected = false;
    gone.trap.release();
    expect(at(gone.page)).toBe('ok');
  });
});
