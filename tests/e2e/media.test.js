// Media requests answered by the real agent, with real ffmpeg under bubblewrap: a cut
// planned around a detected pause, rendered through "tool_call" and subtitled after the
// user's approval; image edit and recipe plans; transcription plans.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { consentApi, makeAudio, mediaSeconds, startLinkedAgent } from './lib/harness.js';

const FFMPEG = { program: 'ffmpeg', max_runtime_sec: 120, max_output_bytes: 4000000 };
// One second of tone, one of silence, one of tone.
const TONE_GAP_TONE = "'if(between(t,1,2),0,0.5*sin(440*2*PI*t))'";

const entries = (agent, action) => agent.journal().filter((e) => e.action === action);
const decisions = (agent, action) => entries(agent, action).map((e) => `${e.detail}|${e.decision}`);

test('a cut around a detected pause: plan, render through tool_call, subtitles', async (t) => {
  const { gw, agent } = await startLinkedAgent(t, { policy: [FFMPEG] });
  makeAudio(path.join(agent.workspace, 'media/clip.wav'), TONE_GAP_TONE, 3);
  fs.writeFileSync(path.join(agent.workspace, 'media/clip.json'), JSON.stringify({
    result: { language: 'en' },
    transcription: [{ offsets: { from: 0, to: 3000 }, text: ' one two three' }],
  }));
  const cut = {
    source: 'media/clip.wav', transcript: 'media/clip.json', output: 'out/cut.m4a',
    audio_only: true, detect_silences: true, silence_min_sec: 0.5,
  };

  const plan = await gw.request({ type: 'video_plan', id: 'v1', ...cut }, 60000);
  assert.equal(plan.ok, true, plan.error);
  assert.deepEqual(Object.keys(plan.data), [
    'argv', 'cues_total', 'dropped_fillers', 'duration_sec', 'language', 'plan', 'silence_sec', 'silences',
  ]);
  assert.equal(plan.data.silences, 1);
  assert.ok(Math.abs(plan.data.silence_sec - 1) < 0.05, `silence_sec ${plan.data.silence_sec}`);
  const segs = plan.data.plan.segments;
  assert.equal(segs.length, 2);
  assert.ok(Math.abs(segs[0].end_sec - 1) < 0.05 && Math.abs(segs[1].start_sec - 2) < 0.05, JSON.stringify(segs));
  assert.equal(plan.data.language, 'en');
  assert.equal(plan.data.argv[0], 'ffmpeg');
  await agent.entry((e) => e.action === 'video.plan' && e.detail === 'media/clip.wav');
  assert.deepEqual(decisions(agent, 'video.plan'), ['media/clip.wav|2 segment(s), 0 filler cue(s) dropped, 1 pause(s) cut']);
  // The probe ran as an ordinary confined command.
  assert.equal(entries(agent, 'exec.confined').length, 1);
  assert.ok(entries(agent, 'exec.run').some((e) => e.detail.includes('silencedetect') && e.detail.endsWith('exit=0')));

  const render = await gw.request({
    type: 'tool_call', id: 'r1', capability: 'exec.sandboxed', args: { argv: plan.data.argv, timeout_sec: 120 },
  }, 60000);
  assert.equal(render.ok, true, render.error);
  assert.equal(render.data.exit_code, 0, render.data.stderr);
  const rendered = mediaSeconds(path.join(agent.workspace, 'out/cut.m4a'));
  assert.ok(Math.abs(rendered - plan.data.duration_sec) < 0.25, `rendered ${rendered}s, planned ${plan.data.duration_sec}s`);

  // The subtitles are written only once the user approves in the dashboard.
  const consent = await consentApi(agent);
  const pending = gw.request({ type: 'video_subtitles', id: 's1', ...cut }, 60000);
  const q = await consent.question((p) => p.path === 'out/cut.srt');
  assert.ok(!fs.existsSync(path.join(agent.workspace, 'out/cut.srt')));
  await consent.answer(q, true);
  assert.equal(q.detail, 'write 2 subtitle line(s) next to the cut video');
  const subs = await pending;
  assert.equal(subs.ok, true, subs.error);
  assert.deepEqual(subs.data, { bytes: subs.data.bytes, lines: 2, path: 'out/cut.srt' });
  const srt = fs.readFileSync(path.join(agent.workspace, 'out/cut.srt'), 'utf8');
  assert.equal(Buffer.byteLength(srt), subs.data.bytes);
  assert.match(srt, /^1\n00:00:00,000 --> 00:00:0\d,\d{3}\none two three\n\n2\n/);
  await agent.entry((e) => e.action === 'video.subtitles' && e.decision === 'approved');

  // Subtitles for arguments that do not produce this cut are refused with both lengths.
  const wrong = await gw.request({ type: 'video_subtitles', id: 's2', ...cut, detect_silences: false }, 60000);
  assert.equal(wrong.ok, false);
  assert.match(wrong.error, /^the cut on disk is 2\.\d\ds but these arguments produce a 3\.\d\ds cut, so the subtitles would sit/);
  await agent.entry((e) => e.action === 'video.subtitles' && e.detail === 'out/cut.m4a' && e.decision.startsWith('refused: the file is 2.'));

  // Subtitles never land in the job snapshot folder, however it is named: refused before anyone is asked.
  fs.symlinkSync('../.vesk-snapshots', path.join(agent.workspace, 'out', 'snaps'));
  for (const srt of ['.vesk-snapshots/cut.srt', 'out/../.vesk-snapshots/cut.srt', 'out/snaps/cut.srt']) {
    const r = await gw.request({ type: 'video_subtitles', id: `s-${srt}`, ...cut, srt }, 60000);
    assert.equal(r.error, `refused: ${agent.workspace}/.vesk-snapshots holds job snapshots and is never writable; ` +
      `write under ${agent.workspace}/out instead`, srt);
  }
  assert.deepEqual(await consent.pending(), []);
  assert.equal(fs.existsSync(path.join(agent.workspace, '.vesk-snapshots', 'cut.srt')), false);
});

test('subtitles check the output path before ffmpeg sees it', async (t) => {
  const { gw, agent } = await startLinkedAgent(t, { policy: [FFMPEG] });
  fs.writeFileSync(path.join(agent.workspace, 'talk.json'), JSON.stringify({
    transcription: [{ offsets: { from: 0, to: 2000 }, text: 'hello' }],
  }));
  const before = entries(agent, 'exec.confined').length;
  for (const [output, error] of [
    ['/etc/passwd', 'output must be workspace-relative, got "/etc/passwd"'],
    ['concat:a.mp4|b.mp4', 'output must be workspace-relative, got "concat:a.mp4|b.mp4"'],
    ['-version', 'output must be workspace-relative, got "-version"'],
    ['../up.mp4', 'output must stay inside the workspace, got "../up.mp4"'],
  ]) {
    const r = await gw.request({ type: 'video_subtitles', id: output, source: 'talk.mp4', transcript: 'talk.json', output });
    assert.deepEqual([r.ok, r.error], [false, error]);
    await agent.entry((e) => e.action === 'video.subtitles' && e.detail === output && e.decision === error);
  }
  assert.equal(entries(agent, 'exec.confined').length, before, 'no program ran');
  const none = await gw.request({ type: 'video_subtitles', id: 'n', transcript: 'talk.json' });
  assert.equal(none.error, 'video_subtitles needs the output path of the cut');
});

test('a probe cut short by the output cap fails instead of losing silences', async (t) => {
  const { gw, agent } = await startLinkedAgent(t, { policy: [{ ...FFMPEG, max_output_bytes: 300 }] });
  makeAudio(path.join(agent.workspace, 'media/clip.wav'), TONE_GAP_TONE, 3);
  fs.writeFileSync(path.join(agent.workspace, 'media/clip.json'), JSON.stringify({
    transcription: [{ offsets: { from: 0, to: 3000 }, text: 'one two' }],
  }));
  const req = { source: 'media/clip.wav', transcript: 'media/clip.json', output: 'out/cut.m4a', audio_only: true, detect_silences: true };
  const plan = await gw.request({ type: 'video_plan', id: 'p', ...req }, 60000);
  assert.deepEqual([plan.ok, plan.error], [false, 'silence probe failed: silence probe output was truncated']);
  await agent.entry((e) => e.action === 'video.plan' && e.decision === 'silence probe failed: silence probe output was truncated');

  // The allow-list is read afresh: with ffmpeg no longer allowed the probe is refused.
  agent.writePolicy([]);
  const refused = await gw.request({ type: 'video_plan', id: 'q', ...req }, 60000);
  assert.equal(refused.ok, false);
  assert.match(refused.error, /^silence probe failed: /);
  assert.ok(!refused.error.includes('truncated'));
});

test('image edit and recipe plans; the recipe is written only after approval', async (t) => {
  const { gw, agent } = await startLinkedAgent(t);
  fs.mkdirSync(path.join(agent.workspace, 'photos'), { recursive: true });
  fs.writeFileSync(path.join(agent.workspace, 'photos/cat.png'), 'png');
  const edit = { source: 'photos/cat.png', output: 'out/cat-small.jpg', resize: '800x', grayscale: true, quality: 85.9 };

  const none = await gw.request({ type: 'image_plan', id: 'i0', ...edit });
  assert.deepEqual([none.ok, none.error], [false, 'no image engine is available on this device']);
  agent.writePolicy([{ program: 'convert' }]);
  const plan = await gw.request({ type: 'image_plan', id: 'i1', ...edit });
  assert.equal(plan.ok, true, plan.error);
  assert.deepEqual(Object.keys(plan.data), ['argv', 'engine', 'ops', 'output']);
  assert.equal(plan.data.engine, 'convert');
  assert.equal(plan.data.argv[0], 'convert');
  assert.ok(plan.data.argv.includes('85'), plan.data.argv.join(' '));
  assert.equal(plan.data.output, 'out/cat-small.jpg');
  assert.ok(!fs.existsSync(path.join(agent.workspace, 'out/cat-small.jpg')), 'a plan writes nothing');
  assert.deepEqual(decisions(agent, 'image.plan'), [
    'photos/cat.png|no image engine is available on this device',
    `photos/cat.png|convert: ${plan.data.ops.join(', ')}`,
  ]);

  const bad = await gw.request({ type: 'image_script', id: 'p0', source: 'photos/cat.png', output: 'recipes/cat.jsx', crop: 'huge' });
  assert.equal(bad.ok, false);
  assert.match(bad.error, /^geometry must look like/);

  const recipe = { type: 'image_script', source: 'photos/cat.png', output: 'recipes/cat.jsx', rotate: 90, grayscale: true };
  const file = path.join(agent.workspace, 'recipes/cat.jsx');
  const consent = await consentApi(agent);
  const denied = gw.request({ ...recipe, id: 'p1' }, 30000);
  await consent.decide((q) => q.path === 'recipes/cat.jsx', false);
  assert.equal((await denied).error, 'refused: the user did not approve writing the recipe');
  assert.ok(!fs.existsSync(file));

  const approved = gw.request({ ...recipe, id: 'p2' }, 30000);
  const q = await consent.question((p) => p.path === 'recipes/cat.jsx');
  assert.ok(!fs.existsSync(file), 'nothing is written while the question is open');
  await consent.answer(q, true);
  assert.match(q.detail, /^write a Photoshop recipe for photos\/cat\.png that saves the edited image as \//);
  const r = await approved;
  assert.equal(r.ok, true, r.error);
  assert.deepEqual(Object.keys(r.data), ['path', 'save_as', 'steps']);
  assert.equal(r.data.path, 'recipes/cat.jsx');
  assert.ok(r.data.save_as.startsWith(agent.workspace + '/'), r.data.save_as);
  assert.match(fs.readFileSync(file, 'utf8'), /cat\.png/);
  assert.deepEqual(decisions(agent, 'image.script').slice(1), [
    'photos/cat.png|denied', `photos/cat.png|${r.data.steps.join(', ')}`,
  ]);
});

test('transcription plans take the engines the allow-list allows now', async (t) => {
  const { gw, agent } = await startLinkedAgent(t, { policy: [FFMPEG] });
  const r = await gw.request({ type: 'transcribe_plan', id: 't1', source: 'talk.mp4', output_dir: 'transcripts' });
  assert.deepEqual([r.ok, r.error], [false, 'no transcription engine is available on this device']);
  await agent.entry((e) => e.action === 'audio.plan' && e.detail === 'talk.mp4' && e.decision === r.error);
});
