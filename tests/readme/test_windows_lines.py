"""Checks the README's Windows lines that cannot run here against the forms
Microsoft documents: the PowerShell lines (no PowerShell here; wine's is a
stub), the cmd line that verifies a sum (wine's certutil is a stub), and
`start /affinity` (wine takes the mask and does not apply it). The cmd lines
that wine runs are test_cmd_examples.py's (ctest: readme_windows_lines).

Each cmdlet's parameters are those of its reference page on learn.microsoft.com
(PowerShell 5.1, which Windows ships, and later): a name the page does not
give, a value missing or given to a switch, more positional values than the
page has positions, a value outside a parameter's set, or a variable used
before it holds what the cmdlet takes, fails. The sum check is worked out too,
on a file and a SHA256SUMS made here: it must say True for the right sum and
False for a wrong one. Last, the checker must reject lines that are wrong in
those ways.
"""
import hashlib
import os
import re
import tempfile

import pytest

import machinery.readme
from machinery.handoffs import release_sums
from machinery.releases import release_files
from machinery import ROOT

SOURCE = str(ROOT)

# cmdlet: (positional parameters in order, parameters that take a value,
# switches, {parameter: the values it takes}, what it outputs).
CMDLETS = {
    "Get-FileHash": (["Path", "Algorithm"], {"Path", "LiteralPath", "Algorithm", "InputStream"}, set(),
                     {"Algorithm": {"SHA1", "SHA256", "SHA384", "SHA512", "MD5"}}, "FileHashInfo"),
    "Select-String": (["Pattern", "Path"],
                      {"Pattern", "Path", "LiteralPath", "InputObject", "Include", "Exclude", "Encoding", "Context",
                       "Culture"},
                      {"SimpleMatch", "CaseSensitive", "Quiet", "List", "NotMatch", "AllMatches", "NoEmphasis",
                       "Raw"}, {}, "MatchInfo"),
    "Start-Process": (["FilePath", "ArgumentList"],
                      {"FilePath", "ArgumentList", "Credential", "WorkingDirectory", "RedirectStandardError",
                       "RedirectStandardInput", "RedirectStandardOutput", "WindowStyle", "Verb"},
                      {"LoadUserProfile", "NoNewWindow", "PassThru", "Wait", "UseNewEnvironment"},
                      {"WindowStyle": {"Normal", "Hidden", "Minimized", "Maximized"}}, None),
    "Get-Content": (["Path"],
                    {"Path", "LiteralPath", "ReadCount", "TotalCount", "Tail", "Filter", "Include", "Exclude",
                     "Credential", "Delimiter", "Encoding", "Stream"}, {"Force", "Wait", "Raw", "AsByteStream"}, {},
                    None),
    # Its one position takes process ids (-Id) or, in a set of its own,
    # process objects (-InputObject).
    "Stop-Process": (["InputObject"], {"Id", "Name", "InputObject"}, {"PassThru", "Force", "WhatIf", "Confirm"}, {},
                     None),
    "Expand-Archive": (["Path", "DestinationPath"], {"Path", "LiteralPath", "DestinationPath"},
                       {"Force", "PassThru", "WhatIf", "Confirm"}, {}, None),
    "Get-AuthenticodeSignature": (["FilePath"], {"FilePath", "LiteralPath", "SourcePathOrExtension", "Content"},
                                  set(), {}, "Signature"),
}
# What Start-Process outputs is the process, with -PassThru only.
PROPERTIES = {"FileHashInfo": {"Hash", "Algorithm", "Path"}, "MatchInfo": {"Line", "LineNumber", "Path"},
              "Signature": {"SignerCertificate", "TimeStamperCertificate", "Status", "StatusMessage", "Path",
                            "SignatureType", "IsOSBinary"}}
# The values of a Signature's Status (System.Management.Automation.SignatureStatus).
SIGNATURE_STATUSES = {"Valid", "UnknownError", "NotSigned", "HashMismatch", "NotTrusted", "NotSupportedFileFormat",
                      "Incompatible"}

# cmd's start, as `start /?` and its reference page give it.
START_SWITCHES = {"/i", "/min", "/max", "/separate", "/shared", "/low", "/normal", "/high", "/realtime",
                  "/abovenormal", "/belownormal", "/wait", "/b"}
START_VALUED = {"/d", "/node", "/affinity", "/machine"}
# tasklist and taskkill, as `tasklist /?`, `taskkill /?` and their reference
# pages give them: the switches, those that take a value, and a filter's
# fields with the operators each takes.
TASK_SWITCHES = {"tasklist": {"/v", "/svc", "/nh", "/m"}, "taskkill": {"/f", "/t"}}
TASK_VALUED = {"tasklist": {"/s", "/u", "/p", "/fi", "/fo"}, "taskkill": {"/s", "/u", "/p", "/fi", "/pid", "/im"}}
TASK_FILTERS = {"status": {"eq", "ne"}, "imagename": {"eq", "ne"}, "pid": {"eq", "ne", "gt", "lt", "ge", "le"},
                "session": {"eq", "ne", "gt", "lt", "ge", "le"}, "sessionname": {"eq", "ne"},
                "cputime": {"eq", "ne", "gt", "lt", "ge", "le"}, "memusage": {"eq", "ne", "gt", "lt", "ge", "le"},
                "username": {"eq", "ne"}, "services": {"eq", "ne"}, "windowtitle": {"eq", "ne"},
                "modules": {"eq", "ne"}}
ORDINALS = ["first", "second", "third", "fourth", "fifth", "sixth", "seventh", "eighth"]


def words(text):
    return re.findall(r'"[^"]*"|\S+', text)


def cmdlet_calls(line):
    """(name, [words]) of each cmdlet on the line: from its name to the
    closing parenthesis, pipe or end that ends it."""
    calls = []
    for match in re.finditer(r"\b([A-Z][a-z]+-[A-Z][A-Za-z]+)\b", line):
        rest = line[match.end():]
        depth, end = 0, len(rest)
        for i, c in enumerate(rest):
            if c == "(":
                depth += 1
            elif c == ")" or c == "|":
                if depth == 0:
                    end = i
                    break
                depth -= 1 if c == ")" else 0
        calls.append((match.group(1), words(rest[:end])))
    return calls


def check_call(name, given, variables):
    """What is wrong with one call, as a list; and what it outputs."""
    if name not in CMDLETS:
        return [f"{name} is not a cmdlet this check knows"], None
    positions, valued, switches, allowed, output = CMDLETS[name]
    problems, bound, positional = [], {}, []
    i = 0
    while i < len(given):
        word = given[i]
        if word.startswith("-") and re.fullmatch(r"-[A-Za-z]+", word):
            parameter = next((p for p in valued | switches if p.lower() == word[1:].lower()), None)
            if parameter is None:
                problems.append(f"{name} has no parameter {word}")
            elif parameter in switches:
                bound[parameter] = True
            elif i + 1 == len(given) or given[i + 1].startswith("-"):
                problems.append(f"{name} {word} needs a value")
            else:
                bound[parameter] = given[i + 1]
                i += 1
        else:
            positional.append(word)
        i += 1
    free = [p for p in positions if p not in bound]
    if len(positional) > len(free):
        problems.append(f"{name} takes {len(free)} positional values here, not {len(positional)}: {positional}")
    bound.update(zip(free, positional))
    for parameter, values in allowed.items():
        if parameter in bound and bound[parameter] not in values:
            problems.append(f"{name} -{parameter} takes one of {sorted(values)}, not {bound[parameter]}")
    for parameter, value in bound.items():
        if isinstance(value, str) and value.startswith("$"):
            if variables.get(value) != "Process" and parameter == "InputObject":
                problems.append(f"{name} is given {value}, which holds no process (Start-Process -PassThru)")
            elif value not in variables:
                problems.append(f"{name} is given {value} before it is set")
    if name == "Stop-Process" and "InputObject" not in bound:
        problems.append("Stop-Process is not given the process Start-Process started, and would stop others")
    if name == "Start-Process":
        if "NoNewWindow" in bound and "WindowStyle" in bound:
            problems.append("Start-Process takes -WindowStyle or -NoNewWindow, not both")
        output = "Process" if "PassThru" in bound else None
    return problems, output


def check_powershell(lines):
    """What is wrong with lines of PowerShell, run one after the other."""
    problems, variables = [], {}
    for line in lines:
        assigned = re.match(r"^(\$[A-Za-z]+)\s*=\s*(.*)$", line)
        outputs = []
        for name, given in cmdlet_calls(assigned.group(2) if assigned else line):
            found, output = check_call(name, given, variables)
            problems += [f"{line!r}: {problem}" for problem in found]
            outputs.append((name, output))
        for name, prop in re.findall(r"\((?:-split\s+)?\(?([A-Z][a-z]+-[A-Z][A-Za-z]+)[^()]*\)\.([A-Za-z]+)", line):
            output = CMDLETS.get(name, (None,) * 5)[4]
            if prop not in PROPERTIES.get(output, set()):
                problems.append(f"{line!r}: what {name} outputs has no property {prop}")
        if assigned:
            variables[assigned.group(1)] = outputs[0][1] if outputs else None
    return problems


def worked_sum_check(line, right=True):
    """The verify line worked out on a release folder made as the release's
    is: a file of every release name (machinery/releases.py), the one the line
    hashes right or altered, and SHA256SUMS made by the release's own maker
    (machinery/handoffs.py's release_sums): what PowerShell would print, or why it
    prints no verdict."""
    match = re.fullmatch(
        r"\(Get-FileHash (\S+)\)\.Hash -eq \(-split \(Select-String -SimpleMatch (\S+) (\S+)\)\.Line\)\[(\d+)\]", line)
    if not match:
        return None
    hashed, pattern, sums, field = match.groups()
    with open(os.path.join(SOURCE, "debian/changelog")) as file:
        debian_version = re.match(r"\S+ \(([^)]+)\)", file.readline()).group(1)
    names = release_files(debian_version.rsplit("-", 1)[0], debian_version) - {"SHA256SUMS"}
    if hashed not in names:
        return f"{hashed} is no release file"
    with tempfile.TemporaryDirectory() as folder:
        for name in names:
            with open(os.path.join(folder, name), "wb") as file:
                file.write(name.encode())
        release_sums(folder)
        if not right:
            with open(os.path.join(folder, hashed), "ab") as file:
                file.write(b"!")
        with open(os.path.join(folder, hashed), "rb") as file:
            computed = hashlib.sha256(file.read()).hexdigest().upper()  # Get-FileHash's SHA256, in capitals
        with open(os.path.join(folder, sums)) as file:
            found = [text for text in file.read().splitlines() if pattern in text]
        if len(found) != 1:
            return f"{len(found)} lines"
        fields = found[0].split()
        if int(field) >= len(fields):
            return "nothing"
        return "True" if computed.lower() == fields[int(field)].lower() else "False"  # -eq ignores case


def check_start(line, readme):
    """What is wrong with a `start` line, given the README, whose facts say
    what it does."""
    problems = []
    given = words(line)
    if not given or given[0].lower() != "start":
        return [f"{line!r} is not cmd's start"]
    i, mask = 1, None
    if i < len(given) and given[i].startswith('"'):
        i += 1  # the window's title
    while i < len(given) and given[i].startswith("/"):
        option = given[i].lower()
        if option in START_VALUED:
            if i + 1 == len(given):
                problems.append(f"{line!r}: {given[i]} needs a value")
                break
            if option == "/affinity":
                mask = given[i + 1]
                if not re.fullmatch(r"[0-9A-Fa-f]+", mask):
                    problems.append(f"{line!r}: /affinity takes a hexadecimal mask, not {mask}")
            i += 2
        elif option in START_SWITCHES:
            i += 1
        else:
            problems.append(f"{line!r}: start has no option {given[i]}")
            i += 1
    if i == len(given):
        problems.append(f"{line!r}: start is given no program")
    # The README's table of masks reads the start line's out, and each of its
    # rows is the CPU it says.
    said = dict(machinery.readme.matches(readme, "affinity-masks"))
    if mask is not None and re.fullmatch(r"[0-9A-Fa-f]+", mask) and mask not in said:
        problems.append(f"{line!r}: the README's table of masks does not say which CPU the mask {mask} is")
    for shown, ordinal in said.items():
        if ordinal not in ORDINALS or int(shown, 16) != 1 << ORDINALS.index(ordinal):
            problems.append(f"the mask `{shown}` is not the {ordinal} CPU alone, as the README says")
    return problems


def check_task(line):
    """What is wrong with a tasklist or taskkill line: its switches, their
    values and its filters as documented; and a taskkill must name what it
    ends, and force it, since a console program such as this one has no
    window to be asked to close and taskkill without /f refuses it."""
    given = words(line)
    tool = given[0].lower() if given else ""
    if tool not in TASK_SWITCHES:
        return [f"{line!r} is neither tasklist nor taskkill"]
    problems, i, options = [], 1, set()
    while i < len(given):
        option = given[i].lower()
        options.add(option)
        if option in TASK_SWITCHES[tool]:
            i += 1
        elif option in TASK_VALUED[tool] and i + 1 < len(given):
            value = given[i + 1].strip('"')
            if option == "/fi":
                parts = value.split(None, 2)
                if len(parts) != 3 or parts[0].lower() not in TASK_FILTERS:
                    problems.append(f"{line!r}: {tool} has no filter {value!r} (FIELD OPERATOR VALUE)")
                elif parts[1].lower() not in TASK_FILTERS[parts[0].lower()]:
                    problems.append(f"{line!r}: the filter {parts[0]} takes {sorted(TASK_FILTERS[parts[0].lower()])}, "
                                    f"not {parts[1]}")
                elif " " in value and not given[i + 1].startswith('"'):
                    problems.append(f"{line!r}: a filter's words must be in double quotes")
            elif option == "/pid" and not re.fullmatch(r"\d+|PID", value):
                problems.append(f"{line!r}: /pid takes a process ID, not {value}")
            elif option == "/im" and value.lower() != "heartbeat.exe":
                problems.append(f"{line!r}: the program's image name is heartbeat.exe, not {value}")
            i += 2
        else:
            problems.append(f"{line!r}: {tool} has no option {given[i]}, or it lacks its value")
            i += 1
    if tool == "taskkill" and not options & {"/pid", "/im", "/fi"}:
        problems.append(f"{line!r}: taskkill names no process (/pid, /im or /fi)")
    if tool == "taskkill" and "/f" not in options:
        problems.append(f"{line!r}: a console program has no window to close; taskkill ends it with /f alone")
    return problems


def check_certutil(line):
    match = re.fullmatch(r"certutil -hashfile (\S+) (\S+)", line)
    if not match:
        return [f"{line!r} is not `certutil -hashfile FILE ALGORITHM`"]
    if match.group(2).upper() not in {"MD2", "MD4", "MD5", "SHA1", "SHA256", "SHA384", "SHA512"}:
        return [f"{line!r}: certutil has no hash algorithm {match.group(2)}"]
    if match.group(2).upper() != "SHA256":
        return [f"{line!r}: SHA256SUMS holds SHA-256 sums, not {match.group(2)}"]
    return []


def section(text, heading):
    match = re.search(rf"^{re.escape(heading)}\n((?:(?!^#).*\n)*)", text, re.MULTILINE)
    return match.group(1) if match else ""


def check_readme(readme):
    found = machinery.readme.blocks(readme, "readme_windows_lines")
    powershell = [line for block in found if block.language == "powershell" for line in block.lines]
    sum_line = next((line for line in powershell if line.startswith("(Get-FileHash")), None)
    archive = [line for line in powershell if line.startswith("Expand-Archive ")]
    signature = [line for line in powershell if line.startswith("Get-AuthenticodeSignature ")]
    if not powershell or not sum_line or not archive or not signature:
        return [f"README.md lacks PowerShell lines: {powershell}, verify {sum_line}, unpack {archive}, "
                f"signature {signature}"]
    problems = check_powershell(powershell)
    # What the README says Get-AuthenticodeSignature shows: its properties
    # and the statuses it gives.
    said = machinery.readme.matches(readme, "signature-statuses")
    if not said:
        problems.append("README.md no longer says which statuses Get-AuthenticodeSignature gives")
    for status in [row[1] for row in said]:
        if status not in SIGNATURE_STATUSES:
            problems.append(f"a signature's Status is one of {sorted(SIGNATURE_STATUSES)}, not {status}")
    for name in sorted({row[0] for row in said} | {name for row in said for name in row[2:]}):
        if name not in PROPERTIES["Signature"]:
            problems.append(f"what Get-AuthenticodeSignature outputs has no property {name}")
    if worked_sum_check(sum_line) != "True" or worked_sum_check(sum_line, right=False) != "False":
        problems.append(f"{sum_line!r} says {worked_sum_check(sum_line)} for the right sum and "
                        f"{worked_sum_check(sum_line, right=False)} for a wrong one, not True and False")
    certutil = [line for block in found if block.language == "bat" for line in block.lines
                if line.startswith("certutil ")]
    problems += check_certutil(certutil[0]) if certutil else ["README.md's Verify gives no certutil line"]
    tasks = [line for block in found if block.language == "bat" for line in block.lines
             if re.match(r"task(list|kill) ", line.lower())]
    if not any(line.lower().startswith("tasklist ") for line in tasks) or not any(
            line.lower().startswith("taskkill ") for line in tasks):
        problems.append(f"README.md's cmd lines do not find and end a copy no longer held (tasklist, taskkill): "
                        f"{tasks}")
    for line in tasks:
        problems += check_task(line)
    starts = [line for block in found if block.language == "bat" for line in block.lines
              if line.lower().startswith("start ")]
    if not starts:
        problems.append("README.md's cmd lines hold no start line")
    for line in starts:
        problems += check_start(line, readme)
    return problems


# Lines wrong in ways the checker must see, each with the README's text
# changed to hold it, and what the checker says of it.
WRONG = [
    ("a parameter PowerShell lacks", "-PassThru\n", "-PassThrough\n", r"Start-Process has no parameter -PassThrough"),
    ("a stop with no process to stop", " -PassThru\n", "\n",
     r"'Stop-Process \$beat': Stop-Process is given \$beat, which holds no process"),
    ("a window style Start-Process lacks", "-WindowStyle Hidden", "-WindowStyle Invisible",
     r"Start-Process -WindowStyle takes one of \[.*\], not Invisible"),
    ("a value too many", "Get-Content beats.log -Wait", "Get-Content -Wait beats.log extra",
     r"Get-Content takes 1 positional values here, not 2"),
    ("a stop by name", "Stop-Process $beat", "Stop-Process -Name heartbeat",
     r"Stop-Process is not given the process Start-Process started, and would stop others"),
    ("a mask the table does not read out", "start /affinity 1 ", "start /affinity 8 ",
     r"the README's table of masks does not say which CPU the mask 8 is"),
    ("a mask that is not hexadecimal", "start /affinity 1 ", "start /affinity 0x1 ",
     r"/affinity takes a hexadecimal mask, not 0x1"),
    # Each just across its line: the CPU asked for and the one beside it, a
    # mask read out one off, or for the CPU after the one it is.
    ("a mask of the first two CPUs", "start /affinity 1 ", "start /affinity 3 ",
     r"the README's table of masks does not say which CPU the mask 3 is"),
    ("a mask read out one off", "| `4` | the third", "| `3` | the third",
     r"the mask `3` is not the third CPU alone, as the README says"),
    ("a mask read out as the CPU after", "| `2` | the second", "| `2` | the third",
     r"the mask `2` is not the third CPU alone, as the README says"),
    ("a sum compared with the name", ").Line)[0]", ").Line)[1]",
     r"says False for the right sum and False for a wrong one, not True and False"),
    ("a sum of another algorithm", "windows-x64.zip SHA256\n", "windows-x64.zip SHA1\n",
     r"SHA256SUMS holds SHA-256 sums, not SHA1"),
    # A name that other release files' names hold too: more than one line.
    ("a sum looked up by too short a name", "-SimpleMatch cpu-heartbeat-1.0.0-windows-x64.zip ",
     "-SimpleMatch cpu-heartbeat-1.0.0-windows ", r"says \d+ lines for the right sum and \d+ lines for a wrong one"),
    ("a signature's file by a parameter Get-AuthenticodeSignature lacks",
     "Get-AuthenticodeSignature .\\heartbeat.exe", "Get-AuthenticodeSignature -Path .\\heartbeat.exe",
     r"Get-AuthenticodeSignature has no parameter -Path"),
    ("a signature's status Windows lacks", "`NotSigned`", "`Unsigned`",
     r"a signature's Status is one of \[.*\], not Unsigned"),
    ("a signature's property Windows lacks", "its `StatusMessage`", "its `Message`",
     r"what Get-AuthenticodeSignature outputs has no property Message"),
    # Each just across its line: a filter's field and operator, its quotes,
    # the program's name, and the force a console program needs.
    ("a tasklist filter on a field it lacks", '"imagename eq heartbeat.exe"', '"image eq heartbeat.exe"',
     r"tasklist has no filter 'image eq heartbeat\.exe'"),
    ("a tasklist filter with an operator its field lacks", '"imagename eq heartbeat.exe"',
     '"imagename gt heartbeat.exe"', r"the filter imagename takes \['eq', 'ne'\], not gt"),
    ("a tasklist filter without its quotes", '"imagename eq heartbeat.exe"', "imagename eq heartbeat.exe",
     r"tasklist has no filter 'imagename' \(FIELD OPERATOR VALUE\)"),
    ("a taskkill of another program", "taskkill /f /im heartbeat.exe", "taskkill /f /im heartbeat",
     r"the program's image name is heartbeat\.exe, not heartbeat$"),
    ("a taskkill without the force a console program needs", "taskkill /f /im heartbeat.exe",
     "taskkill /im heartbeat.exe", r"a console program has no window to close; taskkill ends it with /f alone"),
    ("a taskkill of a process ID that is none", "taskkill /f /pid PID", "taskkill /f /pid first",
     r"/pid takes a process ID, not first"),
]


def test_windows_lines_have_the_forms_documented(readme):
    """The PowerShell lines, the certutil line, tasklist and taskkill, and
    start /affinity."""
    assert check_readme(readme) == []


@pytest.mark.parametrize("what, right, wrong, said", WRONG, ids=[row[0] for row in WRONG])
def test_wrong_line_refused(what, right, wrong, said, readme):
    assert right in readme, f"cannot make it: README.md holds no {right!r}"
    problems = check_readme(readme.replace(right, wrong, 1))
    assert any(re.search(said, problem) for problem in problems), f"it says {problems}, not /{said}/"
