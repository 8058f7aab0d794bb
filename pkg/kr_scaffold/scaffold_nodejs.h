#pragma once

#include <string>

#include "pkg/kr/error.h"
#include "pkg/kr/printer.h"
#include "pkg/kr/template.h"

namespace kr_scaffold {

// The npm registry the generated workspace installs from.
inline constexpr const char* kNpmRegistryMirror = "https://registry.npmmirror.com/";

// The files of an empty TypeScript monorepo (pnpm workspaces, Nx, ESLint,
// Prettier, Vitest, Husky) named proj: README.md carries proj as its heading
// and package.json as its package name.
kr::R NodeWorkspace(const std::string& proj);

// Which step of CreateNodeScaffold failed, with its error.
struct ScaffoldError {
  enum Step { kNone, kFiles, kPackages } step = kNone;
  kr::Error err;

  explicit operator bool() const { return step != kNone; }
};

// Writes NodeWorkspace(proj) into the new directory proj, then adds its
// empty "packages" directory (mode 0755), writing "=> path" progress lines
// to out. kFiles: the directory already exists (nothing written) or a file
// failed (the earlier ones stay). kPackages: the packages directory failed.
ScaffoldError CreateNodeScaffold(const std::string& proj, kr::Printer& out);

}  // namespace kr_scaffold
