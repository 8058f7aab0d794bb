/*
 * Runs `kr node init` in a scratch directory and checks the project folder it creates: names,
 * modes, contents, key order of the JSON files and the printed progress. The NodeInit fixture
 * gives each test a fresh directory and a fixed umask, on which the expected modes rest.
 * Successful runs are compared with the text built by progress, and refused runs with a snapshot
 * taken before, which must be unchanged afterwards. Two of the generated scripts are also handed
 * to node and sh to see that they load.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/e2e.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The program's absolute path from $PATH ("" when missing).
std::string which(const std::string& program) {
  // getenv gives null when PATH is not set, and a stream must not be built from null; the empty
  // text then yields no folders and the result is "".
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty entry in PATH stands for the current directory, so ":/bin" tries ./program first.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// The member names in the order of the document. This works because ordered_json keeps the order
// of insertion, where the plain json type would sort them.
std::vector<std::string> keys(const ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& item : object.items()) out.push_back(item.key());
  return out;
}

// Every entry below dir: relative path to mode and content.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  // The walk includes names that start with a dot, but not dir itself, so a change to the mode of
  // dir would not show.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    // The mode is written in decimal, followed for a regular file by a space and its bytes: a file
    // of mode 0644 that holds "x" becomes "420 x". A folder has its mode alone. Two equal
    // snapshots thus mean the same names, modes and contents.
    std::string state = std::to_string(e2e::Mode(e.path().string()));
    if (e.is_regular_file()) {
      std::ifstream f(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      state += " " + ss.str();
    }
    out[rel] = state;
  }
  return out;
}

// The order counts: progress lists the files in this order and the result is compared with the
// program's output as one text. A new file belongs at the place where the program reports it.
const char* const kFiles[] = {
    ".editorconfig", ".eslintrc.js",   ".husky/.gitignore",   ".husky/pre-commit",
    ".npmrc",        ".prettierrc",    "README.md",           "nx.json",
    "package.json",  "pnpm-workspace.yaml", "tsconfig.base.json", "vitest.config.ts",
};

// The "=> " lines of a successful run for project proj.
std::string progress(const std::string& proj) {
  // The packages folder comes last and has a line of its own, while the project folder and .husky
  // have none.
  std::string out;
  for (const char* f : kFiles) out += "=> " + proj + "/" + f + "\n";
  return out + "=> " + proj + "/packages\n";
}

// Sets the umask for the length of a test and puts the old one back. It belongs to the whole
// process and is inherited by the kr runs; with 022 a file asked for as 0666 gets 0644, and a
// folder asked for as 0777 gets 0755.
class NodeInit : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  e2e::Scratch s_;
  mode_t old_umask_ = 0;
};

TEST_F(NodeInit, WritesTheWorkspace) {
  auto r = s_.Kr({"node", "init", "demo"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress("demo"));
  EXPECT_EQ(r.err, "");

  // The first two folders are closed to group and others, which a umask of 022 alone would not
  // bring about, so these modes tell the two kinds of folder apart.
  static const struct {
    const char* path;
    int mode;
  } modes[] = {{"demo", 0700}, {"demo/.husky", 0700}, {"demo/packages", 0755}};
  for (const auto& m : modes) EXPECT_EQ(e2e::Mode(s_.Path(m.path)), m.mode) << m.path;
  auto tree = snapshot(s_.Path("demo"));
  // 12 files and 2 folders make 14 entries, so anything extra in the project is noticed, even if
  // no check below names it.
  EXPECT_EQ(tree.size(), std::size(kFiles) + 2);  // the files, .husky and packages
  for (const char* f : kFiles) {
    std::string text = s_.Read("demo/" + std::string(f));
    EXPECT_EQ(e2e::Mode(s_.Path("demo/" + std::string(f))), 0644) << f;
    // Has to stop the test here, because front and back of an empty string are undefined.
    ASSERT_FALSE(text.empty()) << f;
    // The contents have no line end at either edge, not even the last line of a file, and the
    // exact texts below rely on that.
    EXPECT_NE(text.back(), '\n') << f;
    EXPECT_NE(text.front(), '\n') << f;
  }
  EXPECT_TRUE(fs::is_empty(s_.Path("demo/packages")));

  EXPECT_EQ(s_.Read("demo/README.md"), "## demo\n---");
  EXPECT_EQ(s_.Read("demo/.npmrc"),
            "strict-peer-dependencies=false\nauto-install-peers=true\n"
            "registry=https://registry.npmmirror.com/");
  EXPECT_EQ(s_.Read("demo/.editorconfig"),
            "root = true\n\n[*]\ncharset = utf-8\nindent_style = space\nindent_size = 2\n"
            "end_of_line = lf\ninsert_final_newline = true\ntrim_trailing_whitespace = true");
  EXPECT_EQ(s_.Read("demo/.husky/pre-commit"),
            "#!/bin/sh\n. \"$(dirname \"$0\")/_/husky.sh\"\nnpx pretty-quick --staged\npnpm test");
  EXPECT_EQ(s_.Read("demo/.husky/.gitignore"), "_");
  EXPECT_EQ(s_.Read("demo/pnpm-workspace.yaml"), "packages:\n  - 'packages/*'");
  EXPECT_EQ(s_.Read("demo/vitest.config.ts"),
            "/// <reference types=\"vitest\" />\nimport { defineConfig } from 'vite'\n\n"
            "export default defineConfig({\n  test: {\n    globals: true\n  }\n})");
}

TEST_F(NodeInit, JsonFilesParseInKeyOrder) {
  ASSERT_EQ(s_.Kr({"node", "init", "demo"}).status, 0);
  // Reads a generated file, checks its indentation and parses it; text that is not valid JSON
  // throws and so fails the test.
  auto load = [&](const std::string& f) {
    std::string text = s_.Read("demo/" + f);
    std::stringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      // Indents of 2, 4 and so on pass. A blank line fails too, since find_first_not_of then
      // returns npos, which is odd.
      EXPECT_EQ(line.find_first_not_of(' ') % 2, 0u) << f << ": odd indent: " << line;
    }
    return ordered_json::parse(text);
  };
  static const struct {
    const char* file;
    // A JSON pointer to the object whose keys are compared. The empty pointer means the whole
    // document.
    const char* pointer;
    std::vector<std::string> keys;
  } orders[] = {
      {"package.json", "", {"private", "name", "scripts", "devDependencies", "license"}},
      {"package.json", "/scripts",
       {"build", "test", "test:watch", "ts-check", "format", "prepare"}},
      {".prettierrc", "", {"bracketSpacing", "singleQuote", "trailingComma", "semi", "printWidth"}},
      {"nx.json", "",
       {"extends", "$schema", "affected", "implicitDependencies", "namedInputs",
        "tasksRunnerOptions", "targetDefaults"}},
      {"nx.json", "/targetDefaults", {"build", "test", "ts-check"}},
      {"nx.json", "/targetDefaults/build", {"inputs", "dependsOn", "outputs"}},
      {"tsconfig.base.json", "", {"compileOnSave", "compilerOptions", "exclude"}},
      {"tsconfig.base.json", "/compilerOptions",
       {"strict", "target", "lib", "module", "moduleResolution", "resolveJsonModule",
        "esModuleInterop", "declaration", "emitDecoratorMetadata", "experimentalDecorators",
        "forceConsistentCasingInFileNames", "skipLibCheck", "skipDefaultLibCheck", "baseUrl",
        "paths", "types"}},
  };
  for (const auto& o : orders) {
    ordered_json doc = load(o.file);
    // Compares whole lists, so a missing, added or moved key fails. A pointer that leads nowhere
    // makes at() throw.
    EXPECT_EQ(keys(doc.at(ordered_json::json_pointer(o.pointer))), o.keys) << o.file << o.pointer;
  }

  ordered_json pkg = load("package.json");
  EXPECT_EQ(pkg["private"], true);
  EXPECT_EQ(pkg["name"], "demo");
  EXPECT_EQ(pkg["scripts"]["format"], "npx prettier --write \"**/*.{ts,js,json,md}\"");
  EXPECT_EQ(pkg["license"], "Apache-2.0");
  // dump() without arguments writes compact JSON in the kept key order, so one text comparison
  // covers names, values and order.
  EXPECT_EQ(pkg["devDependencies"].dump(),
            R"({"@nrwl/cli":"14.8.3","@nrwl/workspace":"14.8.3","@types/node":"latest",)"
            R"("@typescript-eslint/eslint-plugin":"^5.43.0","@typescript-eslint/parser":"^5.43.0",)"
            R"("@vitest/coverage-istanbul":"^0.25.3","eslint":"^8.28.0","husky":"^6.0.0",)"
            R"("nx":"14.8.3","prettier":"^2.6.2","pretty-quick":"^1.10.0","typescript":"^4.9.3",)"
            R"("vite":"^3.1.8","vitest":"^0.24.3"})");

  ordered_json nx = load("nx.json");
  EXPECT_EQ(nx["tasksRunnerOptions"].dump(),
            R"({"default":{"runner":"@nrwl/workspace/tasks-runners/default","options":)"
            R"({"cacheableOperations":["build","test","test:watch","ts-check","format"],)"
            R"("parallel":8}}})");
  EXPECT_EQ(nx["targetDefaults"]["ts-check"]["inputs"].dump(),
            R"(["default","{workspaceRoot}/tsconfig.json","{projectRoot}/tsconfig.json"])");
  EXPECT_EQ(load(".prettierrc").dump(),
            R"({"bracketSpacing":true,"singleQuote":true,"trailingComma":"none","semi":false,)"
            R"("printWidth":80})");
  EXPECT_EQ(load("tsconfig.base.json")["exclude"].dump(),
            R"(["node_modules","tmp","lint","docs"])");
}

TEST_F(NodeInit, ScriptsLoadInTheirInterpreters) {
  ASSERT_EQ(s_.Kr({"node", "init", "demo"}).status, 0);
  std::string node = which("node");
  // A machine without node fails the test instead of skipping it.
  ASSERT_NE(node, "") << "node is not on PATH (tools/deps.sh installs nodejs)";
  // With -e there is no script name in process.argv, so argv[1] is the path passed after the code.
  // require runs the config and returns what it exports, and console.log adds the line end
  // expected below.
  auto r = e2e::Run(node, {"-e", "console.log(JSON.stringify(require(process.argv[1])))",
                           s_.Path("demo/.eslintrc.js")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            R"({"env":{"browser":true,"es2021":true,"node":true},)"
            R"("extends":["eslint:recommended","plugin:@typescript-eslint/recommended"],)"
            R"("overrides":[],"parser":"@typescript-eslint/parser",)"
            R"("parserOptions":{"ecmaVersion":"latest","sourceType":"module"},)"
            R"("plugins":["@typescript-eslint"],)"
            R"("rules":{"indent":["error",2],"linebreak-style":["error","unix"],)"
            R"("quotes":["error","single"],"semi":["error","never"]}})"
            "\n");

  // With -n the shell only parses the script, so neither husky nor the commands named in it need
  // to be there.
  r = e2e::Run("/bin/sh", {"-n", s_.Path("demo/.husky/pre-commit")});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(NodeInit, SecondRunChangesNothing) {
  ASSERT_EQ(s_.Kr({"node", "init", "demo"}).status, 0);
  // The edit makes a rewrite visible: a second run that put the original README back would change
  // the snapshot.
  s_.Write("demo/README.md", "# edited");
  auto before = snapshot(s_.Path("demo"));
  auto r = s_.Kr({"node", "init", "demo"});
  EXPECT_EQ(r.status, 1);
  // No "=> " line may appear, so the refusal has to come before any file is reported.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error with: dir demo already exists\n");
  EXPECT_EQ(snapshot(s_.Path("demo")), before);

  // An existing file of that name is refused the same way.
  s_.Write("taken", "x");
  r = s_.Kr({"node", "init", "taken"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error with: dir taken already exists\n");
  EXPECT_EQ(s_.Read("taken"), "x");
}

TEST_F(NodeInit, NameIsThePathAsGiven) {
  static const struct {
    const char* proj;
    // The raw form in the file, to see the escaping itself: the quote and the backslash of the
    // second name each get a backslash before them. Parsing below must give back the name as
    // typed.
    const char* name_line;  // in package.json
  } cases[] = {
      {"a/b", R"("name": "a/b",)"},
      {R"(we"ird\name)", R"("name": "we\"ird\\name",)"},
  };
  for (const auto& c : cases) {
    std::string proj = c.proj;
    auto r = s_.Kr({"node", "init", proj});
    EXPECT_EQ(r.status, 0) << proj << r.err;
    EXPECT_EQ(r.out, progress(proj)) << proj;
    EXPECT_EQ(s_.Read(proj + "/README.md"), "## " + proj + "\n---") << proj;
    std::string manifest = s_.Read(proj + "/package.json");
    EXPECT_NE(manifest.find(c.name_line), std::string::npos) << manifest;
    EXPECT_EQ(ordered_json::parse(manifest)["name"], proj);
  }
  // The parent folder "a" did not exist either; it was made along the way, with the same mode as
  // the project folder.
  EXPECT_EQ(e2e::Mode(s_.Path("a")), 0700);
  EXPECT_EQ(e2e::Mode(s_.Path("a/b")), 0700);
  EXPECT_EQ(e2e::Mode(s_.Path("a/b/packages")), 0755);

  // An absolute path works as well and is printed as given.
  std::string abs = s_.root() + "/abs";
  auto r = s_.Kr({"node", "init", abs});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress(abs));
  // The heading holds the full path, not just its last part.
  EXPECT_EQ(s_.Read(abs + "/README.md"), "## " + abs + "\n---");
}

// The files go to the cleaned path, so that is the folder that must be new,
// however the argument spells it.
TEST_F(NodeInit, ChecksTheFolderTheFilesGoTo) {
  static const struct {
    const char* proj;
    // Also the path that the progress lines must show: for "new/../fresh" they say "fresh".
    const char* created;  // the new folder; empty when the run is refused
  } cases[] = {
      {"new/..", ""},
      {".", ""},
      {"new/../existing", ""},
      {"./existing/", ""},
      {"to-existing", ""},
      {"dangling", ""},
      {"new/../fresh", "fresh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proj);
    // A new directory for each case instead of the fixture's, so that no case sees what another
    // one left.
    e2e::Scratch s;
    // "." and "new/.." both come down to the working directory itself, which exists, so this
    // README must survive.
    s.Write("README.md", "mine");
    s.Write("existing/README.md", "mine too");
    ASSERT_EQ(::symlink("existing", s.Path("to-existing").c_str()), 0);
    // The link leads nowhere, but its name is taken, and that is enough for the run to be refused.
    ASSERT_EQ(::symlink("nowhere", s.Path("dangling").c_str()), 0);
    auto before = snapshot(s.work());

    auto r = s.Kr({"node", "init", c.proj});
    std::string created = c.created;
    EXPECT_EQ(r.status, created.empty() ? 1 : 0);
    if (created.empty()) {
      EXPECT_EQ(r.out, "");
      // The message repeats the argument as it was typed, not the cleaned path.
      EXPECT_EQ(r.err, "error with: dir " + std::string(c.proj) + " already exists\n");
      EXPECT_EQ(snapshot(s.work()), before);
      continue;
    }
    EXPECT_EQ(r.out, progress(created));
    // The heading keeps the spelling of the argument, "new/../fresh", although the file is in
    // fresh.
    EXPECT_EQ(s.Read(created + "/README.md"), "## " + std::string(c.proj) + "\n---");
    // With the created folder gone the directory must look as before, which also shows that no
    // folder "new" was left behind.
    fs::remove_all(s.Path(created));
    EXPECT_EQ(snapshot(s.work()), before) << "only the new folder is added";
  }
}

TEST_F(NodeInit, TakesExactlyOneArgument) {
  static const struct {
    std::vector<std::string> args;
    // The start of the expected error text. It is looked for on stderr, while stdout must stay
    // empty.
    const char* out;
  } cases[] = {
      {{"node", "init"}, "accepts 1 arg(s), received 0\n"},
      {{"node", "init", "a", "b"}, "accepts 1 arg(s), received 2\n"},
  };
  for (const auto& c : cases) {
    auto r = s_.Kr(c.args);
    EXPECT_EQ(r.status, 1) << c.args.size();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + std::string(c.out) + "Run 'kr node init --help' for usage.\n");
  }
  // Neither run may create anything, so the two names of the second case must not appear as
  // folders.
  EXPECT_TRUE(fs::is_empty(s_.work()));
}

}  // namespace
