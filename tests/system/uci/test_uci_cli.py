"""The uci command-line tool: output formats, delta files, commits, exit codes.

Every run uses private config and save directories (-c/-t); nothing touches
the host's /etc/config or /tmp/.uci.
"""
import pytest

from uci_rig import PROFILE


def test_show_package_names_anonymous_sections_by_type_index(uci):
    assert uci("show", "profile") == (0, (
        "profile.main=global\n"
        "profile.main.enabled='1'\n"
        "profile.@wireless[0]=wireless\n"
        "profile.@wireless[0].mac='00:11:22:33:44:55' '66:77:88:99:aa:bb'\n"
        "profile.guest=wireless\n"
        "profile.guest.ssid='Guest net'\n"), "")


@pytest.mark.parametrize("args, out", [
    (("show", "profile.@wireless[0]"),
     "profile.cfg02e233=wireless\nprofile.cfg02e233.mac='00:11:22:33:44:55' '66:77:88:99:aa:bb'\n"),
    (("show", "profile.cfg02e233.mac"), "profile.cfg02e233.mac='00:11:22:33:44:55' '66:77:88:99:aa:bb'\n"),
    (("show", "profile.guest"), "profile.guest=wireless\nprofile.guest.ssid='Guest net'\n"),
    (("get", "profile.main.enabled"), "1\n"),
    (("get", "profile.guest"), "wireless\n"),
    (("get", "profile.@wireless[-1].ssid"), "Guest net\n"),
    (("get", "profile.@wireless[0].mac"), "00:11:22:33:44:55 66:77:88:99:aa:bb\n"),
    (("-d", ",", "get", "profile.@wireless[0].mac"), "00:11:22:33:44:55,66:77:88:99:aa:bb\n"),
    (("-d", "|", "show", "profile.@wireless[0].mac"),
     "profile.cfg02e233.mac='00:11:22:33:44:55'|'66:77:88:99:aa:bb'\n"),
])
def test_show_and_get(uci, args, out):
    assert uci(*args) == (0, out, "")


def test_show_without_extended_names(uci):
    rc, out, _ = uci("show", "profile", opts=("-X",))
    assert rc == 0
    assert out == uci("show", "profile")[1].replace("@wireless[0]", "cfg02e233")


def test_get_quotes_list_items_with_whitespace(uci):
    uci.config("lists", "config t n\n\tlist x 'a b'\n\tlist x c\n")
    assert uci("get", "lists.n.x") == (0, "'a b' c\n", "")


@pytest.mark.parametrize("args, message", [
    (("get", "profile.main.none"), "uci: Entry not found\n"),
    (("get", "profile.none"), "uci: Entry not found\n"),
    (("get", "profile.@wireless[5]"), "uci: Entry not found\n"),
    (("get", "nosuch.main.x"), "uci: Entry not found\n"),
    (("show", "profile.none"), "uci: Entry not found\n"),
    (("get", "profile.@wireless"), "uci: Invalid argument\n"),
    (("get", "profile.a.b.c"), "uci: Parse error\n"),
    (("delete", "profile.main.none"), "uci: Entry not found\n"),
    (("set", "profile.none.opt=1"), "uci: Invalid argument\n"),
])
def test_failures_exit_1_with_the_library_message(uci, args, message):
    assert uci(*args) == (1, "", message)
    assert uci.delta("profile") in (None, ""), "a failed command saved a change"
    assert uci.config("profile") == PROFILE


def test_quiet_mode_prints_no_error(uci):
    assert uci("get", "profile.main.none", opts=("-q",)) == (1, "", "")


def test_parse_error_names_reason_and_position(uci):
    uci.config("broken", "config a b\nconfig x bad-name\n")
    assert uci("show", "broken") == (
        1, "", "uci: Parse error (invalid character in name field) at line 2, byte 18\n")
    assert uci.config("broken") == "config a b\nconfig x bad-name\n"


def test_show_all_skips_dotted_names_and_survives_broken_configs(uci):
    uci.config("broken", "config 'a b'\n")
    uci.config("other.bak", "config t n\n")
    uci.config("zeta", "config t n\n")
    rc, out, err = uci("show")
    assert rc == 0
    assert out == uci("show", "profile")[1] + "zeta.n=t\n"
    assert err.startswith("uci: Parse error")


def test_set_saves_a_delta_and_commit_merges_it(uci):
    assert uci("set", "profile.main.name=New Name") == (0, "", "")
    assert uci("set", "profile.newsec=client") == (0, "", "")
    assert uci("delete", "profile.guest") == (0, "", "")
    assert uci.delta("profile") == "profile.main.name='New Name'\nprofile.newsec='client'\n-profile.guest\n"
    assert uci.config("profile") == PROFILE, "set must not write the config itself"
    # saved changes are visible to every later run
    assert uci("get", "profile.main.name") == (0, "New Name\n", "")
    assert uci("changes", "profile") == (
        0, "profile.main.name='New Name'\nprofile.newsec='client'\n-profile.guest\n", "")

    assert uci("commit", "profile") == (0, "", "")
    assert uci.config("profile") == (
        "\nconfig global 'main'\n\toption enabled '1'\n\toption name 'New Name'\n"
        "\nconfig wireless\n\tlist mac '00:11:22:33:44:55'\n\tlist mac '66:77:88:99:aa:bb'\n"
        "\nconfig client 'newsec'\n\n")
    assert uci.delta("profile") == ""
    assert uci("changes", "profile") == (0, "", "")


def test_add_prints_the_new_name(uci):
    assert uci("add", "profile", "wireless") == (0, "cfg04e233\n", "")
    assert uci.delta("profile") == "+profile.cfg04e233='wireless'\n"
    assert uci("set", "profile.@wireless[-1].ssid=third") == (0, "", "")
    assert uci("commit") == (0, "", "")
    assert uci("show", "profile.@wireless[2]") == (
        0, "profile.cfg04e233=wireless\nprofile.cfg04e233.ssid='third'\n", "")


def test_list_changes_and_item_delete(uci):
    assert uci("add_list", "profile.guest.mac=aa") == (0, "", "")
    assert uci("add_list", "profile.guest.mac=bb") == (0, "", "")
    assert uci("del_list", "profile.@wireless[0].mac=00:11:22:33:44:55") == (0, "", "")
    assert uci("delete", "profile.guest.mac=0") == (0, "", "")
    assert uci("changes", "profile") == (0, (
        "profile.guest.mac+='aa'\nprofile.guest.mac+='bb'\n"
        "profile.cfg02e233.mac-='00:11:22:33:44:55'\n-profile.guest.mac\n"), "")
    assert uci("commit", "profile") == (0, "", "")
    assert uci("get", "profile.guest.mac") == (0, "bb\n", "")
    assert uci("get", "profile.@wireless[0].mac") == (0, "66:77:88:99:aa:bb\n", "")


@pytest.mark.parametrize("value", [
    "it's", "a=b", "back\\slash", '"dq"', "#not a comment", "semi ; colon",
    "two\nlines", "config evil\n\toption x 'y'",
])
def test_hostile_values_round_trip(uci, value):
    assert uci("set", f"profile.main.v={value}")[0] == 0
    assert uci("get", "profile.main.v") == (0, value + "\n", "")
    assert uci("commit", "profile") == (0, "", "")
    assert uci("get", "profile.main.v") == (0, value + "\n", "")
    # the structure around the value is unchanged
    rc, out, _ = uci("show", "profile")
    assert rc == 0
    assert [line for line in out.splitlines() if "=" in line and "'" not in line.split("=", 1)[0]
            and not line.startswith("profile.main.v=") and line.count(".") == 1] == [
        "profile.main=global", "profile.@wireless[0]=wireless", "profile.guest=wireless"]


def test_commit_is_a_no_op_with_capital_p(uci, tmp_path):
    other = tmp_path / "other-save"
    rc, _, _ = uci("set", "profile.main.enabled=0", opts=("-P", str(other)))
    assert rc == 0
    assert uci("commit", "profile", opts=("-P", str(other))) == (0, "", "")
    assert uci.config("profile") == PROFILE


def test_unknown_command_prints_usage(uci):
    rc, out, err = uci("frobnicate")
    assert (rc, out) == (255, "")
    assert err.startswith("Usage: uci [<options>] <command> [<arguments>]\n")


@pytest.mark.parametrize("opts, header", [
    ((), "\nconfig wireless\n"),
    (("-n",), "\nconfig wireless 'cfg02e233'\n"),
])
def test_export_writes_the_file_format_with_a_package_line(uci, opts, header):
    rc, out, err = uci("export", "profile", opts=opts)
    assert (rc, err) == (0, "")
    assert out == ("package profile\n"
                   "\nconfig global 'main'\n\toption enabled '1'\n" + header +
                   "\tlist mac '00:11:22:33:44:55'\n\tlist mac '66:77:88:99:aa:bb'\n"
                   "\nconfig wireless 'guest'\n\toption ssid 'Guest net'\n\n")


def test_rename_then_revert_forgets_saved_changes(uci):
    assert uci("rename", "profile.@wireless[0]=radio") == (0, "", "")
    assert uci("get", "profile.radio") == (0, "wireless\n", "")
    assert uci("rename", "profile.radio=guest") == (1, "", "uci: Duplicate entry\n")
    assert uci("revert", "profile") == (0, "", "")
    assert uci("get", "profile.radio") == (1, "", "uci: Entry not found\n")
    assert uci("commit", "profile") == (0, "", "")
    assert uci.config("profile") == PROFILE


@pytest.mark.parametrize("args", [
    ("set", "gen.cfg01e233=wm"),        # the name the anonymous section gets on reload
    ("rename", "gen.@wireless[0]=cfg01e233"),
    ("rename", "gen.@wireless[0]=cfg7fab00"),
])
def test_generated_names_are_refused_for_named_sections(uci, args):
    uci.config("gen", "config t n\n\nconfig wireless\n")
    assert uci("delete", "gen.n") == (0, "", "")
    before = uci.delta("gen")
    assert uci(*args) == (1, "", "uci: Invalid argument\n")
    assert uci.delta("gen") == before, "a refused change was saved"
    # the commit writes a file that loads back with the anonymous section intact
    assert uci("commit", "gen") == (0, "", "")
    assert uci("show", "gen") == (0, "gen.@wireless[0]=wireless\n", "")


def test_existing_anonymous_section_keeps_its_generated_name(uci):
    assert uci("set", "profile.cfg02e233.ssid=x") == (0, "", "")
    assert uci("rename", "profile.cfg02e233=cfg02e233") == (0, "", "")
    assert uci("commit", "profile") == (0, "", "")
    assert uci("get", "profile.@wireless[0].ssid") == (0, "x\n", "")


def test_commit_refuses_a_file_whose_names_would_collide_on_reload(uci):
    # hand-written: a named section carries the name the anonymous one gets one place up
    text = "config t a\n\nconfig t cfg02b619\n\nconfig t\n"
    uci.config("hand", text)
    assert uci("delete", "hand.a") == (0, "", "")
    assert uci("commit", "hand") == (1, "", "uci: Invalid argument\n")
    assert uci.config("hand") == text
    assert uci.delta("hand") == "-hand.a\n", "the refused commit lost the change"
