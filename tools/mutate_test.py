"""The mutation tool's operators over a few lines of C++ (tools/mutate --self-test)."""

import importlib.machinery
import importlib.util
import unittest
from pathlib import Path

_loader = importlib.machinery.SourceFileLoader("mutate", str(Path(__file__).with_name("mutate")))
_spec = importlib.util.spec_from_loader("mutate", _loader)
mutate = importlib.util.module_from_spec(_spec)
_loader.exec_module(mutate)

SOURCE = """\
#include <algorithm>
#define LIMIT(a) ((a) < 4)

namespace {

// if (a < b) is a comment, as is x == y.
class Box {
public:
    int Size() const { return std::min<int>(size_, 8); }
    bool Empty() const { return items_->count == 0 && !open_; }

private:
    int size_ = 0;
};

} // namespace

bool Box::Check(const char* name, int left, int right) {
    if (left < right &&
        right <= 10) {
        Log("a < b, and a == b");
        static_cast<void>(Flush(name));
    }
    static_cast<void>(name);
    if (Failure err = Open(name)) {
        return left + 1 > right ? true : false;
    }
    std::vector<std::pair<int, int>> pairs;
    return pairs.size() >> 1 << 2 != 0;
}
"""


def changes(operator=None):
    """(line, operator, original, mutated) of each mutant of SOURCE."""
    found = mutate.mutants_of("engine/example.cpp", SOURCE)
    return [
        (m.line, m.operator, m.original, m.mutated) for m in found if operator in (None, m.operator)
    ]


class Operators(unittest.TestCase):
    def test_comments_directives_and_strings_are_left_alone(self):
        for line, _, original, _ in changes():
            self.assertNotIn(line, (1, 2, 6), original)
        self.assertFalse([c for c in changes() if c[0] == 21 and c[1] != "drop-call"])

    def test_templates_arrows_and_shifts_are_not_comparisons(self):
        lines = [c[0] for c in changes("relational")]
        self.assertNotIn(9, lines)
        self.assertNotIn(28, lines)
        self.assertNotIn(29, lines)
        self.assertIn(
            (
                10,
                "equality",
                "bool Empty() const { return items_->count == 0 && !open_; }",
                "bool Empty() const { return items_->count != 0 && !open_; }",
            ),
            changes(),
        )

    def test_a_condition_over_two_lines(self):
        relational = [(c[0], c[3]) for c in changes("relational")]
        self.assertIn((19, "if (left <= right &&"), relational)
        self.assertIn((20, "right < 10) {"), relational)
        self.assertIn(
            (
                19,
                "negate",
                "if (left < right && right <= 10) {",
                "if (!(left < right && right <= 10)) {",
            ),
            changes(),
        )

    def test_each_operator_where_it_applies(self):
        expected = [
            (9, "min-max", "std::min<int>(size_, 8)", "std::max<int>(size_, 8)"),
            (9, "bound", "std::min<int>(size_, 8)", "std::min<int>(size_, 9)"),
            (10, "negate", "&& !open_", "&& open_"),
            (13, "bound", "int size_ = 0;", "int size_ = 1;"),
            (20, "bound", "right <= 10", "right <= 11"),
            (22, "drop-call", "static_cast<void>(Flush(name));", ""),
            (
                25,
                "negate",
                "if (Failure err = Open(name)) {",
                "if (Failure err = Open(name); !err) {",
            ),
            (26, "bound", "left + 1 > right", "left > right"),
            (26, "negate", "return left + 1 > right ? true", "return !(left + 1 > right) ? true"),
            (26, "constant", "? true : false", "? false : false"),
        ]
        found = changes()
        for line, operator, before, after in expected:
            with self.subTest(line=line, operator=operator):
                self.assertTrue(
                    any(
                        c[0] == line and c[1] == operator and before in c[2] and after in c[3]
                        for c in found
                    ),
                    [c for c in found if c[0] == line],
                )

    def test_calls_kept_where_dropping_them_is_no_change_or_no_statement(self):
        dropped = [c[2] for c in changes("drop-call")]
        self.assertEqual(dropped, ['Log("a < b, and a == b");', "static_cast<void>(Flush(name));"])

    def test_functions_are_named_with_their_class(self):
        found = mutate.mutants_of("engine/example.cpp", SOURCE)
        self.assertEqual(
            {m.function for m in found}, {"Box::Size", "Box::Empty", "Box", "Box::Check"}
        )
        self.assertTrue(mutate.function_matches("Check", "Box::Check"))
        self.assertTrue(mutate.function_matches("Box::Check", "Box::Check"))
        self.assertFalse(mutate.function_matches("heck", "Box::Check"))

    def test_an_entry_names_its_mutant_by_text_not_by_line(self):
        mutant = next(
            m for m in mutate.mutants_of("engine/example.cpp", SOURCE) if m.operator == "min-max"
        )
        moved = mutate.mutants_of("engine/example.cpp", "\n\n" + SOURCE)
        self.assertIn(mutant.key(), {m.key() for m in moved})
        entry = mutate.entry_text(mutant)
        self.assertIn("reason: TODO", entry)
        self.assertTrue(
            entry.startswith("file: engine/example.cpp\nfunction: Box::Size\noperator: min-max\n")
        )

    def test_an_entry_can_name_one_of_two_mutants_of_the_same_text(self):
        twice = "void Walk() {\n    on_ = true;\n    Step();\n    on_ = true;\n}\n"
        found = [
            m for m in mutate.mutants_of("engine/example.cpp", twice) if m.operator == "constant"
        ]
        self.assertEqual([(m.occurrence, m.occurrences) for m in found], [(1, 2), (2, 2)])
        self.assertIn("occurrence: 2\nreason: TODO", mutate.entry_text(found[1]))
        entry = dict(zip(mutate.ENTRY_FIELDS[:5], found[1].key()), occurrence="2")
        listed = {mutate.entry_key(entry)}
        self.assertEqual([mutate.is_listed(m, listed) for m in found], [False, True])
        del entry["occurrence"]
        listed = {mutate.entry_key(entry)}
        self.assertEqual([mutate.is_listed(m, listed) for m in found], [True, True])


if __name__ == "__main__":
    unittest.main()
