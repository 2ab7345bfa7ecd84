'use strict'
// Runs the TypeScript compiler pinned in package.json (installed by `npm ci` here) over what page
// authors compile against types/bridge.d.ts:
//   - a page using every namespace, as a module and as a plain script;
//   - every js and ts example of docs/page-authors.md, taken from the guide as it stands;
//   - the sample page, which carries `// @ts-check`;
//   - mistakes.ts, where every line under `// @ts-expect-error TSnnnn` must stay that error.
// Exits 0 when all compile as they should, 1 on the first report of problems, and 77 (skipped)
// when the compiler is not installed.
const { spawn } = require('node:child_process')
const fs = require('node:fs')
const os = require('node:os')
const path = require('node:path')

const here = __dirname
const root = path.resolve(here, '..', '..')
const declarationFile = path.join(root, 'types', 'bridge.d.ts')
const guideFile = path.join(root, 'docs', 'page-authors.md')
const samplePage = path.join(root, 'examples', 'sample-page', 'app.js')
const tsc = path.join(here, 'node_modules', 'typescript', 'bin', 'tsc')

const baseOptions = {
  strict: true,
  noEmit: true,
  target: 'es2022',
  module: 'esnext',
  moduleResolution: 'bundler',
  lib: ['es2022', 'dom', 'dom.iterable'],
  types: [],
  skipLibCheck: false,
  allowJs: true,
  checkJs: true,
  noErrorTruncation: true,
  pretty: false
}

function relative(file) {
  return path.relative(root, file)
}

// The machine is shared: at most two compiler runs at a time.
let running = 0
const waiting = []
async function limited(task) {
  while (running >= 2) await new Promise((wake) => waiting.push(wake))
  running++
  try {
    return await task()
  } finally {
    running--
    if (waiting.length) waiting.shift()()
  }
}

// One compiler run over `files` with `options` added to the base; gives its diagnostics as
// {file, line, column, code, text} (line and column from 1) and the raw output.
function compile(dir, name, files, options = {}) {
  return limited(() => compileNow(dir, name, files, options))
}

function compileNow(dir, name, files, options) {
  const config = { compilerOptions: { ...baseOptions, ...options }, files }
  const configFile = path.join(dir, `${name}.tsconfig.json`)
  fs.writeFileSync(configFile, JSON.stringify(config, null, 2))
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [tsc, '-p', configFile], { cwd: dir })
    let output = ''
    child.stdout.on('data', (chunk) => (output += chunk))
    child.stderr.on('data', (chunk) => (output += chunk))
    child.on('error', reject)
    child.on('close', (status) => {
      const diagnostics = []
      for (const line of output.split('\n')) {
        const m = /^(.+?)\((\d+),(\d+)\): error (TS\d+): (.*)$/.exec(line)
        if (m) {
          diagnostics.push({ file: path.resolve(dir, m[1]), line: +m[2], column: +m[3], code: m[4], text: m[5] })
        }
      }
      if (status !== 0 && diagnostics.length === 0) {
        reject(new Error(`${name}: the compiler ended with status ${status} and no diagnostics:\n${output}`))
      } else {
        resolve({ diagnostics, output })
      }
    })
  })
}

// ---- The guide's examples

// The fenced blocks of the guide: {language, code, line} with the guide's line of the first line of
// code. Every fence names its language, so that no example can hide in an untagged block.
function guideBlocks(text) {
  const blocks = []
  const lines = text.split('\n')
  let open = null
  lines.forEach((raw, index) => {
    const m = /^(\s*)```(\S*)\s*$/.exec(raw)
    if (!m) {
      if (open) open.code.push(raw.slice(Math.min(open.indent, raw.length - raw.trimStart().length)))
      return
    }
    if (open) {
      blocks.push({ language: open.language, code: open.code.join('\n'), line: open.line })
      open = null
    } else {
      if (!m[2]) throw new Error(`${relative(guideFile)}:${index + 1}: a code block without a language; mark it \`\`\`sh, \`\`\`js or \`\`\`ts`)
      open = { language: m[2], code: [], line: index + 2, indent: m[1].length }
    }
  })
  if (open) throw new Error(`${relative(guideFile)}:${open.line - 1}: the code block is never closed`)
  return blocks
}

// A generated file made of pieces of the guide, with the guide's line of each of its lines.
class Source {
  constructor() {
    this.lines = []
    this.origin = []
  }
  add(code, guideLine) {
    code.split('\n').forEach((line, i) => {
      this.lines.push(line)
      this.origin.push(guideLine === null ? null : guideLine + i)
    })
  }
  text() {
    return this.lines.join('\n') + '\n'
  }
}

// Each example as a page author would paste it: those after the example that takes the
// namespaces out of window.__BRIDGE__ build on it; in a plain script, an example that awaits runs
// inside an async function.
function guideSources(blocks) {
  const examples = blocks.filter((b) => b.language === 'js' || b.language === 'ts')
  const setups = examples.filter((b) => /^const \{[^}]*\} =\s*window\.__BRIDGE__\s*$/.test(b.code.trim()))
  if (setups.length !== 1) {
    throw new Error(`${relative(guideFile)}: expected one example that takes the namespaces out of window.__BRIDGE__ (\`const { core, ... } = window.__BRIDGE__\`), found ${setups.length}`)
  }
  const setup = setups[0]
  const sources = []
  examples.forEach((example, n) => {
    const builds = example.line > setup.line
    for (const form of ['module', 'script']) {
      const source = new Source()
      if (builds) source.add(setup.code, setup.line)
      if (form === 'script' && /\bawait\b/.test(example.code)) {
        source.add(`async function example${n}() {`, null)
        source.add(example.code, example.line)
        source.add('}', null)
        source.add(`example${n}()`, null)
      } else {
        source.add(example.code, example.line)
      }
      sources.push({ form, example, source, name: `guide-${String(n).padStart(2, '0')}-${form}.${example.language}` })
    }
  })
  return { examples, sources }
}

// ---- Mistakes

// The lines under `// @ts-expect-error TSnnnn ...` with the code each must fail with.
function expectedMistakes(text) {
  const expected = []
  text.split('\n').forEach((line, index) => {
    const m = /^\s*\/\/ @ts-expect-error(?:\s+(TS\d+))?/.exec(line)
    if (!m) return
    if (!m[1]) throw new Error(`tests/types/mistakes.ts:${index + 1}: name the expected error, e.g. \`// @ts-expect-error TS2345 why\``)
    const why = line.slice(m[0].length).trim()
    expected.push({ line: index + 2, code: m[1], mistake: `${why}: ${text.split('\n')[index + 1].trim()}` })
  })
  return expected
}

// ---- The run

async function main() {
  if (!fs.existsSync(path.join(here, 'node_modules'))) {
    console.log(`skipped: the TypeScript compiler is not installed (no ${relative(here)}/node_modules); run \`npm ci\` there (scripts/test.sh does)`)
    return 77
  }
  if (!fs.existsSync(tsc)) {
    console.log(`${relative(here)}/node_modules has no TypeScript compiler; run \`npm ci\` there again`)
    return 1
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'talvo-type-check-'))
  try {
    return await check(dir)
  } finally {
    fs.rmSync(dir, { recursive: true, force: true })
  }
}

async function check(dir) {
  // The guide references the declarations as ./bridge.d.ts, beside the page's own files.
  const declarations = path.join(dir, 'bridge.d.ts')
  fs.copyFileSync(declarationFile, declarations)
  const helpers = path.join(here, 'guide_helpers.d.ts')
  const where = (file) =>
    file === declarations ? relative(declarationFile)
      : file.includes(`${path.sep}node_modules${path.sep}`) ? `the compiler's ${path.basename(file)}`
        : relative(file)

  const problems = []
  const runs = []
  const report = (what, diagnostics, map = (d) => `${where(d.file)}:${d.line}:${d.column}`) => {
    for (const d of diagnostics) {
      const line = `${what}: ${map(d)}: ${d.code} ${d.text}`
      if (!problems.includes(line)) problems.push(line)
    }
  }

  // A page using every namespace, once as a module and once as a plain script.
  const page = path.join(here, 'page.ts')
  runs.push(
    compile(dir, 'page-module', [declarations, page], { moduleDetection: 'force' }).then((r) =>
      report('page.ts as a module', r.diagnostics)),
    compile(dir, 'page-script', [declarations, page], { moduleDetection: 'auto' }).then((r) =>
      report('page.ts as a script', r.diagnostics)))

  // The sample page, a plain script with // @ts-check.
  const sampleText = fs.readFileSync(samplePage, 'utf8')
  if (!sampleText.startsWith('// @ts-check\n')) {
    problems.push(`${relative(samplePage)}: the first line must be \`// @ts-check\`, or the compiler skips the file`)
  }
  runs.push(compile(dir, 'sample-page', [declarations, samplePage], { checkJs: false }).then((r) =>
    report('the sample page', r.diagnostics)))

  // The guide's examples.
  const { examples, sources } = guideSources(guideBlocks(fs.readFileSync(guideFile, 'utf8')))
  if (examples.length < 12) problems.push(`${relative(guideFile)}: only ${examples.length} js/ts examples found`)
  for (const s of sources) s.file = path.join(dir, s.name)
  for (const s of sources) fs.writeFileSync(s.file, s.source.text())
  const fromGuide = (d) => {
    const s = sources.find((x) => x.file === d.file)
    if (!s) return `${where(d.file)}:${d.line}:${d.column}`
    const line = s.source.origin[d.line - 1]
    return line === null
      ? `${relative(guideFile)} (the wrapper of the example at line ${s.example.line}, ${s.form} form)`
      : `${relative(guideFile)}:${line}:${d.column} (${s.form} form)`
  }
  // Modules do not share their names, so they compile together; each script has the page's global
  // scope to itself.
  const modules = sources.filter((s) => s.form === 'module').map((s) => s.file)
  runs.push(compile(dir, 'guide-modules', [declarations, helpers, ...modules], { moduleDetection: 'force' }).then((r) =>
    report('a guide example', r.diagnostics, fromGuide)))
  for (const s of sources.filter((x) => x.form === 'script')) {
    runs.push(compile(dir, s.name, [declarations, helpers, s.file], { moduleDetection: 'auto' }).then((r) =>
      report('a guide example', r.diagnostics, fromGuide)))
  }

  // The mistakes: as written, every directive is used; without the directives, each marked line
  // fails with its own code and no other line fails. The declarations' own diagnostics are left
  // out here (a redeclared page global is reported at both places); the other runs check them.
  const mistakesFile = path.join(here, 'mistakes.ts')
  const mistakesText = fs.readFileSync(mistakesFile, 'utf8')
  const expected = expectedMistakes(mistakesText)
  if (expected.length < 16) problems.push(`tests/types/mistakes.ts: only ${expected.length} mistakes`)
  runs.push(compile(dir, 'mistakes', [declarations, mistakesFile], { skipLibCheck: true }).then((r) => {
    for (const d of r.diagnostics) {
      const e = expected.find((x) => x.line === d.line + 1)
      if (d.code === 'TS2578' && e) {
        problems.push(`tests/types/mistakes.ts:${e.line}: no longer an error, the declarations let this mistake through (${e.mistake})`)
      } else {
        problems.push(`tests/types/mistakes.ts:${d.line}: ${d.code} ${d.text}`)
      }
    }
  }))
  const bare = path.join(dir, 'mistakes-bare.ts')
  fs.writeFileSync(bare, mistakesText.replace(/^(\s*)\/\/ @ts-expect-error.*$/gm, '$1//'))
  runs.push(compile(dir, 'mistakes-bare', [declarations, bare], { skipLibCheck: true }).then((r) => {
    const own = r.diagnostics.filter((d) => d.file === bare)
    for (const e of expected) {
      const found = own.filter((d) => d.line === e.line)
      if (found.length && !found.some((d) => d.code === e.code)) {
        problems.push(`tests/types/mistakes.ts:${e.line}: expected ${e.code} (${e.mistake}), the compiler says ${found.map((d) => `${d.code} ${d.text}`).join('; ')}`)
      }
    }
    for (const d of own) {
      if (!expected.some((e) => e.line === d.line)) problems.push(`tests/types/mistakes.ts:${d.line}: ${d.code} ${d.text}`)
    }
  }))

  await Promise.all(runs)
  if (problems.length) {
    console.log(`The type check found ${problems.length} problem(s):`)
    for (const p of problems) console.log(`  ${p}`)
    return 1
  }
  console.log(`type check passed: page.ts as module and script, the sample page, ${examples.length} guide examples in both forms, ${expected.length} mistakes (TypeScript ${require(path.join(here, 'node_modules', 'typescript', 'package.json')).version})`)
  return 0
}

main().then(
  (status) => process.exit(status),
  (error) => {
    console.log(error.message)
    process.exit(1)
  })
