'use strict';
// State "pages": { stall } — see lib/pages.js.
module.exports = {
  name: 'pages',
  defaults: () => ({ stall: false }),
  register() {},
};
