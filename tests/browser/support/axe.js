'use strict';
// Audits a page with axe-core (from npm, injected into the page as a script tag) against
// the WCAG 2.0 and 2.1 A and AA rules and axe's best-practice rules.

const TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'];

// One line per violation and element: "impact rule-id: selector (what axe found)".
async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) {
    await page.addScriptTag({ path: axeScript() });
  }
  const result = await page.evaluate((tags) => window.axe.run(document, {
    runOnly: { type: 'tag', values: tags },
    resultTypes: ['violations'],
  }), TAGS);
  const lines = [];
  for (const v of result.violations) {
    for (const n of v.nodes) lines.push(`${v.impact} ${v.id}: ${n.target.join(' ')} (${n.failureSummary.replace(/\s+/g, ' ')})`);
  }
  return lines;
}

// A node_modules folder installed before axe-core joined the lock file lacks it.
function axeScript() {
  try {
    return require.resolve('axe-core/axe.min.js');
  } catch (e) {
    throw new Error('axe-core is not installed: run "npm ci" in tests/browser (it is in package-lock.json)');
  }
}

module.exports = { axeViolations };
