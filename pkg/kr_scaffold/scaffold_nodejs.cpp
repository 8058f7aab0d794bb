/*
 * Generates an empty TypeScript monorepo on disk. The file contents are string constants,
 * NodeWorkspace maps relative paths to them, and CreateNodeScaffold hands that map to the renderer
 * before adding the packages directory. Only the README and package.json take the project name;
 * the other files are the same for every project. The configuration files refer to one another, so
 * a change to one often needs a change in another.
 */
#include "pkg/kr_scaffold/scaffold_nodejs.h"

#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "pkg/kr/kr.h"

namespace kr_scaffold {

namespace {

// The JSON files are laid out as Prettier lays them out, so that the
// workspace's own "format" script leaves them as they are.

constexpr const char* readme = R"tmpl(
## {{ .proj }}
---
)tmpl";

// The backslashes before the inner quotes are part of the output: a raw string keeps them, and
// JSON needs them. The placeholder sits between quotes, so its value must already be escaped (see
// jsonStringBody). The Git hook relies on the "test" script, and "prepare" sets up Husky after an
// install.
constexpr const char* packageJson = R"tmpl(
{
  "private": true,
  "name": "{{ .ProjName }}",
  "scripts": {
    "build": "npx nx run-many --target=build",
    "test": "npx nx run-many --target=test",
    "test:watch": "npx nx run-many --target=test:watch",
    "ts-check": "npx nx run-many --target=ts-check",
    "format": "npx prettier --write \"**/*.{ts,js,json,md}\"",
    "prepare": "husky install"
  },
  "devDependencies": {
    "@nrwl/cli": "14.8.3",
    "@nrwl/workspace": "14.8.3",
    "@types/node": "latest",
    "@typescript-eslint/eslint-plugin": "^5.43.0",
    "@typescript-eslint/parser": "^5.43.0",
    "@vitest/coverage-istanbul": "^0.25.3",
    "eslint": "^8.28.0",
    "husky": "^6.0.0",
    "nx": "14.8.3",
    "prettier": "^2.6.2",
    "pretty-quick": "^1.10.0",
    "typescript": "^4.9.3",
    "vite": "^3.1.8",
    "vitest": "^0.24.3"
  },
  "license": "Apache-2.0"
}
)tmpl";

constexpr const char* editorConfig = R"tmpl(
root = true

[*]
charset = utf-8
indent_style = space
indent_size = 2
end_of_line = lf
insert_final_newline = true
trim_trailing_whitespace = true
)tmpl";

// The raw text ends right after "registry=" so that the address joins the same line; a line break
// before the closing delimiter would leave the setting empty.
const std::string npmrc = std::string(R"tmpl(
strict-peer-dependencies=false
auto-install-peers=true
registry=)tmpl") + kNpmRegistryMirror;

// The quote and semicolon rules have to agree with the Prettier settings below (single quotes, no
// semicolons), or formatting a file would produce lint errors.
constexpr const char* eslint = R"tmpl(
module.exports = {
  env: {
    browser: true,
    es2021: true,
    node: true
  },
  extends: ['eslint:recommended', 'plugin:@typescript-eslint/recommended'],
  overrides: [],
  parser: '@typescript-eslint/parser',
  parserOptions: {
    ecmaVersion: 'latest',
    sourceType: 'module'
  },
  plugins: ['@typescript-eslint'],
  rules: {
    indent: ['error', 2],
    'linebreak-style': ['error', 'unix'],
    quotes: ['error', 'single'],
    semi: ['error', 'never']
  }
}
)tmpl";

constexpr const char* prettier = R"tmpl(
{
  "bracketSpacing": true,
  "singleQuote": true,
  "trailingComma": "none",
  "semi": false,
  "printWidth": 80
}
)tmpl";

// The single braces in {projectRoot} are Nx's own tokens, left for Nx to expand; the placeholders
// filled in here have double braces. A caret, as in "^build", means the same target in the
// packages a project depends on, so those are built first.
constexpr const char* nxJson = R"tmpl(
{
  "extends": "nx/presets/npm.json",
  "$schema": "./node_modules/nx/schemas/nx-schema.json",
  "affected": {
    "defaultBase": "master"
  },
  "implicitDependencies": {
    "package.json": {
      "dependencies": "*",
      "devDependencies": "*"
    }
  },
  "namedInputs": {
    "default": ["{projectRoot}/**/*"],
    "production": ["!{projectRoot}/**/*.test.ts"]
  },
  "tasksRunnerOptions": {
    "default": {
      "runner": "@nrwl/workspace/tasks-runners/default",
      "options": {
        "cacheableOperations": [
          "build",
          "test",
          "test:watch",
          "ts-check",
          "format"
        ],
        "parallel": 8
      }
    }
  },
  "targetDefaults": {
    "build": {
      "inputs": ["production"],
      "dependsOn": ["^build"],
      "outputs": ["{projectRoot}/lib"]
    },
    "test": {
      "inputs": ["default", "^production", "{projectRoot}/vitest.config.ts"],
      "dependsOn": ["^build"]
    },
    "ts-check": {
      "inputs": [
        "default",
        "{workspaceRoot}/tsconfig.json",
        "{projectRoot}/tsconfig.json"
      ],
      "dependsOn": ["^ts-check"]
    }
  }
}
)tmpl";

// "vitest/globals" declares the types of the test functions that vitest.config.ts makes global.
// Dropping one without the other leaves tests that run but do not type-check, or the reverse.
constexpr const char* baseTsConfig = R"tmpl(
{
  "compileOnSave": false,
  "compilerOptions": {
    "strict": true,
    "target": "es2017",
    "lib": ["ESNext"],
    "module": "CommonJS",
    "moduleResolution": "node",
    "resolveJsonModule": true,
    "esModuleInterop": true,
    "declaration": true,
    "emitDecoratorMetadata": true,
    "experimentalDecorators": true,
    "forceConsistentCasingInFileNames": true,
    "skipLibCheck": true,
    "skipDefaultLibCheck": true,
    "baseUrl": "./packages",
    "paths": {},
    "types": ["vitest/globals"]
  },
  "exclude": ["node_modules", "tmp", "lint", "docs"]
}
)tmpl";

constexpr const char* vitestConfig = R"tmpl(
/// <reference types="vitest" />
import { defineConfig } from 'vite'

export default defineConfig({
  test: {
    globals: true
  }
})
)tmpl";

// Sources a helper from .husky/_, which "husky install" creates, so the hook needs the "prepare"
// script to have run. It formats the staged files and then runs the workspace's tests.
constexpr const char* huskyCommit = R"tmpl(
#!/bin/sh
. "$(dirname "$0")/_/husky.sh"
npx pretty-quick --staged
pnpm test
)tmpl";

// Keeps the directory that Husky generates out of version control.
constexpr const char* huskyGitignore = "_";

constexpr const char* pnpmWorkspaceYaml = R"tmpl(
packages:
  - 'packages/*'
)tmpl";

// The text that stands for s between the quotes of a JSON string. Bytes that
// are not UTF-8 become U+FFFD: the manifest has to stay valid JSON.
std::string jsonStringBody(const std::string& s) {
  // Serializing the whole string gets the escaping from the library. The replace handler matters
  // because the default one throws on invalid UTF-8, and the false before it leaves non-ASCII
  // characters as they are.
  std::string quoted =
      nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Cuts off the surrounding quotes, which the template supplies itself: a name a"b is dumped as
  // "a\"b" and returned as a\"b. The dump has at least those two quotes, so the range is valid.
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace

// The keys in State must match the placeholders letter for letter, "proj" in the README and
// "ProjName" in package.json. The README gets the name unescaped because it is not inside JSON.
// Entries without State are constant text.
kr::R NodeWorkspace(const std::string& proj) {
  return {
      {"README.md", {.State = {{"proj", proj}}, .Render = readme}},
      // The name sits inside JSON quotes: a '"' or '\' in it must not end
      // the string early.
      {"package.json", {.State = {{"ProjName", jsonStringBody(proj)}}, .Render = packageJson}},
      {".editorconfig", {.Render = editorConfig}},
      {".npmrc", {.Render = npmrc}},
      {".eslintrc.js", {.Render = eslint}},
      {".prettierrc", {.Render = prettier}},
      {"nx.json", {.Render = nxJson}},
      {"tsconfig.base.json", {.Render = baseTsConfig}},
      {"vitest.config.ts", {.Render = vitestConfig}},
      {".husky/pre-commit", {.Render = huskyCommit}},
      {".husky/.gitignore", {.Render = huskyGitignore}},
      {"pnpm-workspace.yaml", {.Render = pnpmWorkspaceYaml}},
  };
}

// proj serves both as the target directory and as the project's name in the files, so a path given
// here also ends up in the heading and the package name.
ScaffoldError CreateNodeScaffold(const std::string& proj, kr::Printer& out) {
  // This has to come first, since it creates the directory in which packages is made. On failure
  // nothing more is attempted, and files already written are not removed.
  if (kr::Error err = kr::Render(proj, NodeWorkspace(proj), out)) {
    return {ScaffoldError::kFiles, err};
  }
  std::string packages = kr::JoinPath(proj, "packages");
  out.Println("=> " + packages);
  // The progress line above is printed before the attempt, so it appears even when this fails. An
  // existing directory counts as a failure too. The process's umask may clear some of the mode
  // bits.
  if (::mkdir(packages.c_str(), 0755) != 0) {
    return {ScaffoldError::kPackages, kr::Error::FromErrno("mkdir", packages, errno)};
  }
  // The default step is kNone, which makes the result false in a condition: success.
  return {};
}

}  // namespace kr_scaffold
