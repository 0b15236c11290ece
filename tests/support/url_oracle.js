// Reads a JSON array of URL texts (file named by argv[2]) and prints, for each,
// what the WHATWG URL parser of this Node makes of it.
const fs = require('fs');
const inputs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = inputs.map((text) => {
  try {
    const u = new URL(text);
    return { ok: true, href: u.href, protocol: u.protocol, username: u.username, password: u.password,
             hostname: u.hostname, port: u.port, pathname: u.pathname, search: u.search, hash: u.hash,
             origin: u.origin };
  } catch (e) {
    return { ok: false };
  }
});
process.stdout.write(JSON.stringify(out));
