'use strict';
// The program's version, from the one place it lives: the CMake project's version in
// CMakeLists.txt. The build puts it into the embedded page's settings dialog.

const fs = require('node:fs');
const path = require('node:path');

const cmake = fs.readFileSync(path.resolve(__dirname, '..', '..', '..', 'CMakeLists.txt'), 'utf8');
const m = /project\(OrloVPN\s+VERSION\s+(\d+\.\d+\.\d+)/.exec(cmake);
if (!m) throw new Error('no project(OrloVPN VERSION x.y.z) in CMakeLists.txt');

module.exports = { VERSION: m[1] };
