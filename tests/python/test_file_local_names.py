"""The build's check of unity batches (tools/file_local_names.py): two sources of one target
that keep the same name to themselves in one namespace are refused, whatever batches they would
land in; names that cannot meet, or that name one entity, pass."""
import importlib.util
import os

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(REPO, "tools", "file_local_names.py")

pytestmark = pytest.mark.skipif(not os.path.isfile(SCRIPT), reason="needs the source tree")


def checker():
    spec = importlib.util.spec_from_file_location("file_local_names", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def ns(body, name="vorbix"):
    return f"namespace {name} {{\n{body}\n}}  // namespace {name}\n"


def anon(body, name="vorbix"):
    return ns(f"namespace {{\n{body}\n}}  // namespace", name)


# (case, first source, second source, the name reported or None)
CASES = [
    ("helpers of one name", anon("int helper(int x) { return x; }"),
     anon("long helper(long x) { return x + 1; }"), "helper"),
    ("a deeper namespace hides", anon("int helper(int x) { return x; }"),
     anon("int helper(int x) { return x; }", "vorbix::store"), None),
    ("one name in two namespaces side by side", anon("int helper() { return 1; }", "a"),
     anon("int helper() { return 2; }", "b"), None),
    ("a static function", ns("static int helper() { return 1; }"),
     anon("int helper() { return 2; }"), "helper"),
    ("an external function is the program's", ns("int helper() { return 1; }"),
     ns("int helper(int) { return 2; }"), None),
    ("a constant at namespace scope", ns("constexpr int kLimit = 4;"),
     ns("inline constexpr int kLimit = 4;"), "kLimit"),
    ("types", anon("struct Entry { int a; };"), anon("class Entry final : Base {};"), "Entry"),
    ("a forward declaration is not a definition", anon("struct Entry;"),
     anon("struct Entry { int a; };"), None),
    ("function templates", ns("template <typename T> T twice(T v) { return v + v; }"),
     ns("template <class U> U twice(U v) { return v * 2; }"), "twice"),
    ("members, locals and test bodies stay put",
     ns("int Store::size() const { int n = 0; return n; }\n"
        "TEST(Store, Size) { int n = 1; EXPECT_EQ(n, 1); }\n"
        "struct Table { int rows() const; int n = 3; };"),
     anon("int n = 2;\nint rows() { return n; }\nint size() { return 1; }"), None),
    ("the same alias", anon("using Bytes = std::vector<std::uint8_t>;"),
     anon("using Bytes = std::vector<uint8_t>;"), None),
    ("aliases of two types", anon("using Bytes = std::vector<std::uint8_t>;"),
     anon("using Bytes = std::string;"), "Bytes"),
    ("using-declarations of one entity", anon("using util::Json;"),
     anon("using ::vorbix::util::Json;"), None),
    ("using-declarations of two entities", anon("using a_test::build;"),
     anon("using b_test::build;"), "build"),
    ("a macro left defined", "#define VX_CHECK(x) (x)\n" + ns("int a = VX_CHECK(1);"),
     "#define VX_CHECK(x) !(x)\n", "VX_CHECK"),
    ("a macro undefined at the end", "#define VX_CHECK(x) (x)\nint a = VX_CHECK(1);\n"
     "#undef VX_CHECK\n", "#define VX_CHECK(x) !(x)\n", None),
    ("literals, comments and raw strings hide nothing",
     anon('const char* kText = R"(namespace { int helper() { return 1; } })";\n'
          "// int helper();\nconst char kQuote = '\\'';\nconst int kMillion = 1'000'000;"),
     anon("int helper() { return 2; }"), None),
]


@pytest.mark.parametrize("case, first, second, name", CASES, ids=[c[0] for c in CASES])
def test_shared_file_local_names(tmp_path, case, first, second, name):
    a, b = tmp_path / "a.cc", tmp_path / "b.cc"
    a.write_text(first)
    b.write_text(second)
    report = checker().clashes([str(a), str(b)])
    if name is None:
        assert report == []
    else:
        assert len(report) == 1 and report[0].startswith(f"`{name}`"), report
        assert "a.cc" in report[0] and "b.cc" in report[0]


def test_the_repository_passes_and_a_shared_helper_fails(tmp_path):
    # The store library's sources as they are, then with one more source that reuses a helper
    # of store_search.cc with another signature (whatever batch it would land in).
    folder = os.path.join(REPO, "src", "vector", "store")
    sources = sorted(os.path.join(folder, f) for f in os.listdir(folder)
                     if f.endswith(".cc") and not f.endswith("_test.cc"))
    module = checker()
    assert module.clashes(sources) == []
    names = module.file_local_names(os.path.join(folder, "store_search.cc"))
    helper, level = min(key for key, (kind, _, _) in names.items() if kind == "function")
    probe = tmp_path / "probe.cc"
    probe.write_text(anon(f"int {helper}(char) {{ return 0; }}", level))
    report = module.clashes(sources + [str(probe)])
    assert len(report) == 1 and report[0].startswith(f"`{helper}` in {level}:"), report
