// What the tests that follow the agent's advice share: the accounts, the set-up made by root
// and given to an account, and the command a refusal's line asks for, as a shell would be
// given it.
import fs from 'node:fs';

// ann has a group of her own; sue's primary group is the shared "users", as on SUSE; bob is
// the other account.
export const ROOT = { uid: 0, gid: 0 };
export const ANN = { uid: 4243, gid: 4243 };
export const SUE = { uid: 4245, gid: 100 };
export const BOB = { uid: 4244, gid: 4244 };
export const ACCOUNTS = {
  passwd: [`ann:x:4243:4243:ann:/nonexistent:/bin/sh`, `bob:x:4244:4244:bob:/nonexistent:/bin/sh`,
    `sue:x:4245:100:sue:/nonexistent:/bin/sh`],
  group: ['ann:x:4243:', 'bob:x:4244:'],
};
export const POLICY = JSON.stringify({ exec: { allow: [{ program: 'echo' }] } });

// The lines of a refused start that name its problems, without the time: "config: …",
// "workspace: …", "device key: …".
export const problemLines = (stderr) => stderr.split('\n').filter((l) => /^(?:\S+ \S+ )?(?:config|workspace|device key): /.test(l))
  .map((l) => l.replace(/^\S+ \S+ (?=(?:config|workspace|device key): )/, ''));

// `p` as the agent quotes it for the shell: bare where it is made of ASCII letters, digits and
// /._-+@%:,= only (not beginning with =), else in single quotes with ' written '\''.
export const shellQuoted = (p) => (/^[A-Za-z0-9/._\-+@%:,=]+$/.test(p) && !p.startsWith('=') ? p
  : `'${p.replaceAll("'", "'\\''")}'`);

// A path as advice quotes it: bare, or in single quotes with ' written '\''.
const PATH = String.raw`(?:'(?:[^']|'\\'')*'|\S+)`;
const NOTE = String.raw`(?: \(the device will then need pairing again: .*\))?`;

// The command that the advice ending `line` asks the user to run, as a shell would be given it;
// undefined when it asks for none (of another account, say). "run chmod go-w F, then <advice>"
// gives the chmod and then the advice's command.
export function commandOf(line) {
  const first = line.match(new RegExp(`; run (chmod go-w ${PATH}), then (.+)$`));
  if (first) {
    const then = commandOf(`; ${first[2]}`);
    return then && `${first[1]} && ${then}`;
  }
  const forms = [
    /; (?:once .+ (?:has|have) run, )?run ((?:chmod go-w|chmod 600|setfacl -k) .+)$/,
    /; run (chmod \+t .+?) \(or chmod go-w .+ if nobody else needs to write in it\)$/,
    /; (?:once .+ (?:has|have) run, )?replace it: (.+) \(a program that opened it for writing could still write it after a chmod\)$/,
    /; (?:once .+ (?:has|have) run, )?replace (?:the link|it) with a copy of your own: (.+), then check what .+ holds \(another account could have changed it\)$/,
    new RegExp(`; (?:correct it, or )?(?:once .+ (?:has|have) run, )?move it aside: (mv .+?)(?:, or set HOME)?${NOTE}$`),
    /; (?:once .+ (?:has|have) run, )?move it out of .+? to keep it: (mv .+)$/,
    new RegExp(`; (?:once .+ (?:has|have) run, )?remove it: (rm .+?)${NOTE}$`),
  ];
  for (const form of forms) {
    const m = line.match(form);
    if (m) return m[1];
  }
  const link = line.match(new RegExp(`; remove the link (.+?)${NOTE}$`));
  return link ? `rm ${link[1]}` : undefined;
}

// A program run as `who` with `umask`, as a login shell of theirs would, through `wrap` (the
// accounts, withAccounts).
export const asAccount = (wrap, who, umask) => [...wrap,
  ...(who.uid === 0 ? [] : ['setpriv', `--reuid=${who.uid}`, `--regid=${who.gid}`, '--clear-groups']),
  'sh', '-c', `umask ${umask} && exec "$@"`, 'sh'];

// Folders and files of the set-up, made by root and given to their account.
export function mkdir(p, who, mode = 0o700) {
  fs.mkdirSync(p, { recursive: true });
  fs.chownSync(p, who.uid, who.gid);
  fs.chmodSync(p, mode);
  return p;
}
export function write(p, who, text, mode = 0o600) {
  fs.writeFileSync(p, text);
  fs.chownSync(p, who.uid, who.gid);
  fs.chmodSync(p, mode);
  return p;
}
export function link(target, p, who) {
  fs.symlinkSync(target, p);
  fs.lchownSync(p, who.uid, who.gid);
  return p;
}

// What `p` holds, its owner and mode, and where it leads, to compare after.
export function stateOf(p) {
  const st = fs.lstatSync(p);
  const held = st.isSymbolicLink() ? `-> ${fs.readlinkSync(p)}`
    : st.isDirectory() ? fs.readdirSync(p).sort().join(',') : fs.readFileSync(p, 'utf8');
  return { uid: st.uid, mode: st.mode, held };
}
