"""uci batch, import, reorder, revert of a section or option, changes, empty list
items, parse errors and usage: each case is a table of the config files it
starts from, the commands run (arguments, standard input, exit code, output
and errors) and the config and change files that result.
"""
import pytest

NET = ("config interface lan\n\toption proto static\n\tlist dns 1.1.1.1\n\tlist dns 8.8.8.8\n"
       "\nconfig interface wan\n\toption proto dhcp\n")

NET_COMMITTED = ("\nconfig interface 'lan'\n\toption proto 'static'\n\tlist dns '1.1.1.1'\n"
                 "\tlist dns '8.8.8.8'\n\nconfig interface 'wan'\n\toption proto 'dhcp'\n\n")


def step(args, rc=0, out="", err="", stdin=None, opts=()):
    return dict(args=args, rc=rc, out=out, err=err, stdin=stdin, opts=opts)


CASES = {
    # -- batch: a uci-defaults script's here-document
    "batch_runs_each_line_and_goes_on_after_a_failure": dict(
        files={"net": NET},
        steps=[
            step(["batch"], stdin=(
                "# a comment, then commands as on the command line\n"
                "set net.lan.ipaddr='192.168.1.1'\n"
                "set net.wan.note='two\nlines'\n"
                "\n"
                "delete net.nosuch\n"
                "frobnicate x\n"
                "add_list net.lan.dns=9.9.9.9 # trailing comment\n"
                "commit net\n"
                "exit\n"
                "set net.lan.never=1\n"),
                err="uci: Entry not found\nUnknown command\n"),
        ],
        after={"config/net": (
            "\nconfig interface 'lan'\n\toption proto 'static'\n\tlist dns '1.1.1.1'\n"
            "\tlist dns '8.8.8.8'\n\tlist dns '9.9.9.9'\n\toption ipaddr '192.168.1.1'\n"
            "\nconfig interface 'wan'\n\toption proto 'dhcp'\n\toption note 'two\nlines'\n\n"),
            "save/net": ""}),
    "batch_without_commit_leaves_changes": dict(
        files={"net": NET},
        steps=[
            step(["batch"], stdin="set net.wan.proto=pppoe\nrename net.wan=uplink\n"),
            step(["changes", "net"], out="net.wan.proto='pppoe'\nnet.wan='uplink'\n"),
        ],
        after={"config/net": NET, "save/net": "net.wan.proto='pppoe'\n@net.wan='uplink'\n"}),
    "batch_reports_an_unterminated_quote": dict(
        files={"net": NET},
        steps=[step(["batch"], stdin="set net.lan.x='open\n",
                    err="uci: Parse error (EOF with unterminated ') at line 1, byte 20\n")],
        after={"config/net": NET, "save/net": None}),

    # -- import: a whole file from standard input or -f
    "import_replaces_the_config": dict(
        files={"net": NET},
        steps=[step(["import", "net"], stdin="package other\nconfig t n\n\toption x 'y'\n")],
        after={"config/net": "\nconfig t 'n'\n\toption x 'y'\n\n"}),
    "import_without_name_takes_package_lines": dict(
        files={},
        steps=[step(["import"], stdin="package p1\nconfig t a\npackage p2\nconfig u b\n\toption v 1\n")],
        after={"config/p1": "\nconfig t 'a'\n\n", "config/p2": "\nconfig u 'b'\n\toption v '1'\n\n"}),
    "import_without_any_name_fails": dict(
        files={},
        steps=[step(["import"], stdin="config t a\n", rc=1, err=(
            "uci: Parse error (attempting to import a file without a package name) "
            "at line 1, byte 0\n"))],
        after={"config/t": None}),
    "import_from_file_merged_becomes_changes": dict(
        files={"net": NET, "input": "config interface wan\n\toption mtu 1400\nconfig alias\n"},
        steps=[
            step(["import", "net"], opts=["-m", "-f", "{config}/input"]),
            step(["changes", "net"], out=(
                "net.wan='interface'\nnet.wan.mtu='1400'\nnet.cfg034d8f='alias'\n")),
        ],
        after={"config/net": NET,
               "save/net": "net.wan='interface'\nnet.wan.mtu='1400'\n+net.cfg034d8f='alias'\n"}),
    "broken_import_changes_nothing": dict(
        files={"net": NET},
        steps=[step(["import", "net"], stdin="config t n\n\toption x \"open\n", rc=1,
                    err="uci: Parse error (EOF with unterminated \") at line 2, byte 16\n")],
        after={"config/net": NET}),

    # -- reorder
    "reorder_moves_a_section": dict(
        files={"net": NET},
        steps=[
            step(["reorder", "net.wan=0"]),
            step(["changes", "net"], out="net.wan='0'\n"),
            step(["commit", "net"]),
            step(["reorder", "net.nosuch=1"], rc=1, err="uci: Entry not found\n"),
        ],
        after={"config/net": ("\nconfig interface 'wan'\n\toption proto 'dhcp'\n"
                              "\nconfig interface 'lan'\n\toption proto 'static'\n"
                              "\tlist dns '1.1.1.1'\n\tlist dns '8.8.8.8'\n\n"),
               "save/net": ""}),

    # -- revert of a section or an option forgets only its changes
    "revert_one_option": dict(
        files={"net": NET},
        steps=[
            step(["set", "net.lan.proto=dhcp"]),
            step(["set", "net.lan.mtu=1400"]),
            step(["set", "net.wan.proto=pppoe"]),
            step(["revert", "net.lan.proto"]),
            step(["get", "net.lan.proto"], out="static\n"),
        ],
        after={"config/net": NET, "save/net": "net.lan.mtu='1400'\nnet.wan.proto='pppoe'\n"}),
    "revert_a_section_by_index": dict(
        files={"net": NET},
        steps=[
            step(["set", "net.lan.proto=dhcp"]),
            step(["delete", "net.lan.dns"]),
            step(["set", "net.wan.proto=pppoe"]),
            step(["revert", "net.@interface[0]"]),
            step(["commit"]),
        ],
        after={"config/net": NET_COMMITTED.replace("'dhcp'", "'pppoe'"), "save/net": ""}),

    # -- -p naming the save directory is no error
    "delta_path_equal_to_save_path": dict(
        files={"net": NET},
        steps=[step(["set", "net.lan.mtu=1"], opts=["-p", "{save}"]),
               step(["get", "net.lan.mtu"], opts=["-p", "{save}"], out="1\n")],
        after={"save/net": "net.lan.mtu='1'\n"}),

    # -- changes after a rename, and a list item deleted by index
    "changes_print_renames_and_item_deletes_plainly": dict(
        files={"net": NET},
        steps=[
            step(["rename", "net.lan.proto=kind"]),
            step(["delete", "net.lan.dns=0"]),
            step(["changes", "net"], out="net.lan.proto='kind'\n-net.lan.dns\n"),
        ],
        after={"save/net": "@net.lan.proto='kind'\n-net.lan.dns='0'\n"}),

    # -- empty list items are items
    "empty_list_items_survive_a_commit": dict(
        files={"e": "config t n\n\tlist y ''\n\tlist y a\n"},
        steps=[
            step(["show", "e"], out="e.n=t\ne.n.y='' 'a'\n"),
            step(["add_list", "e.n.z="]),
            step(["set", "e.n.x=1"]),
            step(["commit", "e"]),
        ],
        after={"config/e": "\nconfig t 'n'\n\tlist y ''\n\tlist y 'a'\n\tlist z ''\n\toption x '1'\n\n",
               "save/e": ""}),
}


@pytest.mark.parametrize("name", list(CASES))
def test_commands(uci, name):
    case = CASES[name]
    for file, text in case["files"].items():
        uci.config(file, text)
    places = {"config": str(uci.confdir), "save": str(uci.savedir)}
    for s in case["steps"]:
        opts = [o.format(**places) for o in s["opts"]]
        got = uci(*s["args"], opts=opts, stdin=s["stdin"])
        assert got == (s["rc"], s["out"], s["err"]), s["args"]
    for where, text in case["after"].items():
        kind, file = where.split("/")
        path = (uci.confdir if kind == "config" else uci.savedir) / file
        assert (path.read_text() if path.exists() else None) == text, where


# Broken files: the original parser's reason, line and byte (the line counts
# the lines read that ended in a newline; the byte is the position in the
# command's text, which a quoted string carries on over further lines).
@pytest.mark.parametrize("text, error", [
    ("config 'abcdefghi\n", "EOF with unterminated ') at line 1, byte 18"),
    ("config a\n\toption x 'oops\n\n", "EOF with unterminated ') at line 3, byte 17"),
    ("option a b\nconfig t\n", "option/list command found before the first section) at line 1, byte 0"),
    ("package", "package without name) at line 0, byte 0"),
    ("package a.b\n", "invalid package name) at line 1, byte 12"),
    ("config a b\nconfig x bad-name\n", "invalid character in name field) at line 2, byte 18"),
    ("config a b c\n", "too many arguments) at line 1, byte 13"),
    ("config a\nfrobnicate x\n", "invalid command) at line 2, byte 0"),
    ("config \n", "insufficient arguments) at line 1, byte 8"),
])
def test_parse_errors(uci, text, error):
    uci.config("broken", text)
    assert uci("show", "broken") == (1, "", "uci: Parse error (" + error + "\n")
    assert uci.config("broken") == text


def test_non_strict_mode_reports_bad_lines_and_goes_on(uci):
    uci.config("broken", "config t n\n\toption bad-name 1\n\toption good 2\n")
    assert uci("show", "broken", opts=["-S"]) == (
        0, "broken.n=t\nbroken.n.good='2'\n",
        "Parse error (invalid character in name field) at line 2, byte 17\n")


def test_nul_byte_ends_its_line(uci):
    (uci.confdir / "nul").write_bytes(b"config t n\n\toption a 1\0ignored 'x\n\toption b 2\n")
    assert uci("show", "nul") == (0, "nul.n=t\nnul.n.a='1'\nnul.n.b='2'\n", "")


USAGE_LINES = [
    "Usage: uci [<options>] <command> [<arguments>]\n",
    "\tbatch\n", "\timport     [<config>]\n",
    "\tdelete     <config>.<section>[.<option>[=<index>]]\n",
    "\trevert     <config>[.<section>[.<option>]]\n",
    "\treorder    <config>.<section>=<position>\n",
    "\t-f <file>  use <file> as input instead of stdin\n",
    "\t-m         when importing, merge data into an existing package\n",
]


@pytest.mark.parametrize("args, rc", [
    ([], 0),                    # no command
    (["-Z", "show"], 0),        # unknown option
    (["help"], 0),
    (["frobnicate"], 255),      # unknown command
    (["get"], 255),             # wrong number of arguments
    (["-m", "import"], 255),    # a merge needs a config to merge into
])
def test_usage(uci, args, rc):
    got_rc, out, err = uci(*args)
    assert (got_rc, out) == (rc, "")
    for line in USAGE_LINES:
        assert line in err
