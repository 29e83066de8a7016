// The peer conversion: ion-js reads every top-level value of the file and JSON.stringify
// writes it, one line each to standard output, as ion2json does.
'use strict';
const fs = require('fs');
const ion = require('ion-js');

const values = ion.loadAll(fs.readFileSync(process.argv[2]));
const lines = values.map((v) => JSON.stringify(v));
process.stdout.write(lines.join('\n') + '\n');
