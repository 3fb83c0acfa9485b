// vScript: script files, loading, and the runner.
#include "session/scripts/script.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "foundation/global_state.h"
#include "foundation/helpers/local_clock.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/helpers/time_slice.h"
#include "foundation/log.h"
#include "foundation/messages_file.h"
#include "line/callerio/caller_io.h"
#include "session/prompts.h"
#include "session/scripts/script_commands.h"

namespace vel {

// Runs script files in two passes over one TScriptRun. LoadScriptProcedures first reads the source
// through ReadScriptLine, defines the variables and stores each block's statements with upper-case
// keys and labels. RunScript then switches ReadScriptLine to the stored statements and hands them
// to HandleStatement, which branches, jumps, calls and assigns by changing the run's position
// fields. ScriptError sets Stopped, which ends either pass. Loading has to be finished first,
// since calls and jumps are looked up in the stored blocks.
std::function<bool(const std::string& path)> ScriptFileAllowed;

namespace {

std::string Upper(const std::string& s) { return UpCaseStr(s); }

// Reads one line of the file without its line end, cut to 255 characters.
bool ReadFileLine(std::FILE* f, std::string& line) {
  line.clear();
  int c = 0;
  // Tells a blank line, which is returned as an empty text, from the end of the file.
  bool any = false;
  while ((c = std::getc(f)) != EOF) {
    any = true;
    if (c == '\n')
      break;
    // Characters past 1024 are read and dropped, so the rest of an overlong line is not taken for
    // the next one.
    if (line.size() < 1024)
      line += static_cast<char>(c);
  }
  if (!any)
    return false;
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  if (line.size() > 255)
    line.resize(255);
  return true;
}

// The words of a key text divided at blanks, '(', ')' and '='.
std::string CommandWordOf(const std::string& key) {
  // Separators in front are skipped, and the word needs no blank behind it: "IF(A=1)" gives "IF"
  // and "SCORE=5" gives "SCORE".
  const std::size_t s = key.find_first_not_of(" ()=");
  if (s == std::string::npos)
    return {};
  const std::size_t e = key.find_first_of(" ()=", s);
  return key.substr(s, e == std::string::npos ? std::string::npos : e - s);
}

// The first ';' outside double quotes, npos for none.
std::size_t StatementEnd(const std::string& s) {
  bool quoted = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"')
      quoted = !quoted;
    else if (s[i] == ';' && !quoted)
      return i;
  }
  return std::string::npos;
}

// Scripts now running inside one another. It is shared by all runs, because a script started from
// a script has a TScriptRun of its own.
int g_nesting = 0;

} // namespace

// Cuts at the first two adjacent slashes outside double quotes. In PUT "a//b" // note the first
// pair follows one quote and is kept; the second follows two and starts the comment.
std::string StripScriptComment(const std::string& line) {
  if (line.find("//") == std::string::npos)
    return line;
  int quotes = 0;
  std::size_t mark = std::string::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      ++quotes;
    } else if (c == '/') {
      // mark is the last slash seen outside quotes, so a comment needs it directly before this
      // one; a single slash, as in a division, stays.
      if (mark != std::string::npos && mark + 1 == i)
        return line.substr(0, mark);
      if (quotes % 2 == 0)
        mark = i;
    }
  }
  return line;
}

// Closes what the script left open. RunScript sets Source to null after closing it, so it is not
// closed twice.
TScriptRun::~TScriptRun() {
  for (TScriptFileHandle& h : Files)
    if (h.File != nullptr)
      std::fclose(h.File);
  if (Source != nullptr)
    std::fclose(Source);
}

// Delivers the next statement and puts its upper-case form in run.Key, which callers use for
// keywords; the statement itself keeps the case of quoted text. False means the source or the
// current procedure has ended. Empty lines are skipped, so a returned statement is never empty.
bool ReadScriptLine(TScriptRun& run, std::string& statement, std::size_t max_len) {
  for (;;) {
    std::string text;
    // The rest of a divided line comes before anything new is read. The line counter stays as it
    // is, since both statements stand on one line.
    if (!run.Pending.empty()) {
      text.swap(run.Pending);
    } else if (!run.ProcedureMode) {
      ++run.LineCounter;
      if (run.Source == nullptr || !ReadFileLine(run.Source, text))
        return false;
      // The step of 4 moves past the blanks just put in.
      for (std::size_t p = 0; (p = text.find('\t', p)) != std::string::npos; p += 4)
        text.replace(p, 1, "    ");
      // Defines work on plain text, inside longer words and quotes too, and in the order they were
      // made. With X defined as Y and then Y as 5, an X in a later line becomes Y and then 5.
      for (const TScriptDefine& d : run.Defines)
        if (!d.Name.empty() && text.find(d.Name) != std::string::npos)
          text = ReplaceAll(text, d.Name, d.Value);
      // Tabs and defines may have lengthened the line, so the limit is applied again.
      if (text.size() > 255)
        text.resize(255);
    } else {
      if (run.Current < 0 ||
          run.NextLine >= static_cast<int32_t>(run.Procedures[run.Current].Lines.size())) {
        run.EndOfProcedure = true;
        // The main block has no caller to return to, so its end stops the run. For another
        // procedure only EndOfProcedure is set, and RunScript returns to the caller.
        if (run.Current < 0 || run.Procedures[run.Current].Name == " MAIN")
          run.Stopped = true;
        return false;
      }
      ++run.LineCounter;
      // Stored statements were trimmed, split and freed of comments when
      // the file was loaded: they are used as they are.
      const TScriptProcedure& proc = run.Procedures[run.Current];
      const std::size_t i = static_cast<std::size_t>(run.NextLine++);
      // A longer statement takes the slow way below, where it is cut to max_len and its key is
      // built anew.
      if (proc.Lines[i].size() <= max_len) {
        statement = proc.Lines[i];
        run.Key = proc.Keys[i];
        return true;
      }
      text = proc.Lines[i];
    }
    text = TrimSpaces(StripScriptComment(text));
    if (text.empty())
      continue;
    if (!run.ProcedureMode) {
      static constexpr TCharSet blank{" "};
      // Taken before the line is divided, so a ';' belongs to the value. The value runs from the
      // third word to the end: "#DEFINE MAX 10 + 2" stores "10 + 2". With fewer than three words
      // the line goes on as an ordinary statement.
      if (Upper(ExtractWord(1, text, blank)) == "#DEFINE" && WordCount(text, blank) >= 3) {
        TScriptDefine d;
        d.Name = ExtractWord(2, text, blank).substr(0, 128);
        d.Value =
            text.substr(static_cast<std::size_t>(WordPosition(3, text, blank) - 1)).substr(0, 128);
        run.Defines.push_back(std::move(d));
        continue;
      }
    }
    if (text.back() == ';')
      text.pop_back();
    // "A = 1; B = 2;" first loses its last ';', then gives "A = 1" now and leaves "B = 2" in
    // Pending for the next call.
    const std::size_t semi = StatementEnd(text);
    if (semi != std::string::npos) {
      run.Pending = TrimSpaces(text.substr(semi + 1));
      text.resize(semi);
    }
    text = TrimSpaces(text);
    if (text.empty())
      continue;
    if (text.size() > max_len)
      text.resize(max_len);
    run.Key = Upper(text);
    statement = text;
    return true;
  }
}

// Refuses a name that is already there, so the first definition stays. Adding may move the list,
// which ends the use of pointers from FindScriptProcedure.
bool AddScriptProcedure(TScriptRun& run, TScriptProcedure proc) {
  if (FindScriptProcedure(run, proc.Name) != nullptr)
    return false;
  proc.Keys.clear();
  for (const std::string& line : proc.Lines)
    proc.Keys.push_back(Upper(line));
  run.Procedures.push_back(std::move(proc));
  return true;
}

TScriptProcedure* FindScriptProcedure(TScriptRun& run, const std::string& name) {
  if (run.Procedures.empty())
    return nullptr;
  // Names are stored in upper case and cut to 20 characters, so the name asked for is treated
  // alike; two names that differ only after that are the same procedure.
  const std::string n = Upper(name.substr(0, 20));
  for (TScriptProcedure& p : run.Procedures)
    if (p.Name == n)
      return &p;
  return nullptr;
}

// A small state machine: outside, in the VARIABLES section, or in a block. A block is added when
// its own END is read; one still open at the end of the source is dropped.
void LoadScriptProcedures(TScriptRun& run) {
  enum { kOutside, kDeclarations, kBlock } state = kOutside;
  TScriptProcedure block;
  int32_t block_line = 0;
  int depth = 0;
  static constexpr TCharSet blank{" "};
  std::string st;
  run.LineCounter = 0;
  run.ProcedureMode = false;
  while (!run.Stopped && !AppTerminated() && ReadScriptLine(run, st)) {
    const std::string key = run.Key;
    switch (state) {
    case kOutside:
      if (key == "VARIABLES") {
        state = kDeclarations;
      } else if (key == "PROGRAM" || key.rfind("PROCEDURE ", 0) == 0) {
        block = TScriptProcedure{};
        // The blank in front keeps the main block apart from procedures, whose names are trimmed,
        // and from command words, which cannot begin with a blank.
        block.Name =
            key == "PROGRAM" ? std::string(" MAIN") : TrimSpaces(key.substr(10)).substr(0, 20);
        // The header is kept as the block's first statement. HandleStatement expects it there when
        // State is 3.
        block.Lines.push_back(st);
        block_line = run.LineCounter;
        depth = 0;
        state = kBlock;
      } else if (key == "END") {
        ScriptError(349, run);
      } else {
        ScriptError(352, run);
      }
      break;
    case kDeclarations: {
      if (key == "END") {
        state = kOutside;
        break;
      }
      const std::size_t colon = key.find(':');
      if (colon == std::string::npos) {
        ScriptError(350, run);
        break;
      }
      const std::string names = TrimSpaces(key.substr(0, colon));
      const std::string after = key.substr(colon + 1);
      const std::string type = ExtractWord(1, after, blank);
      uint8_t kind = 0;
      if (type == "STRING")
        kind = svString;
      else if (type == "LOGICAL")
        kind = svLogical;
      else if (type == "NUMBER")
        kind = svNumber;
      else {
        ScriptError(352, run);
        break;
      }
      // ARRAY has to be a word of its own, with a blank before the bracket. "SCORE: NUMBER ARRAY
      // [3]" defines SCORE#1, SCORE#2 and SCORE#3; without a readable size no element is defined.
      const bool array = ExtractWord(2, after, blank) == "ARRAY";
      int32_t size = 0;
      if (array) {
        const std::size_t a = key.find('['), b = key.find(']', a == std::string::npos ? 0 : a);
        if (a != std::string::npos && b != std::string::npos)
          size = StrToIntDef0(TrimSpaces(key.substr(a + 1, b - a - 1)));
        // Every element is a variable of the run: a size beyond reason is refused.
        if (size > kMaxScriptArray) {
          ScriptError(353, run);
          break;
        }
      }
      static constexpr TCharSet comma{","};
      const int count = WordCount(names, comma);
      for (int i = 1; i <= count && !run.Stopped; ++i) {
        const std::string name = TrimSpaces(ExtractWord(i, names, comma));
        if (name.empty())
          continue;
        if (array) {
          for (int32_t k = 1; k <= size && !run.Stopped; ++k)
            DefineScriptVariable(run, name + "#" + NumToStr(k), kind, "", false);
        } else if (!DefineScriptVariable(run, name, kind, "", false)) {
          ScriptError(351, run);
        }
      }
      break;
    }
    case kBlock: {
      block.Lines.push_back(st);
      // A label remembers its place and how many IFs are open around it, because a GOTO skips the
      // statements that would have counted them.
      if (!key.empty() && key.back() == ':') {
        TScriptLabel l;
        l.Name = key.substr(0, key.size() - 1).substr(0, 20);
        l.LineNumber = run.LineCounter;
        l.LineIndex = static_cast<int32_t>(block.Lines.size()) - 1;
        l.IfDepth = static_cast<uint8_t>(std::min(depth, 255));
        block.Labels.push_back(std::move(l));
      }
      if (CommandWordOf(key) == "IF") {
        ++depth;
      } else if (key == "END") {
        // An END closes the innermost open IF; with none open it closes the block.
        if (depth == 0) {
          block.FirstLine = block_line - 1;
          AddScriptProcedure(run, std::move(block));
          block = TScriptProcedure{};
          state = kOutside;
        } else {
          --depth;
        }
      }
      break;
    }
    }
  }
}

// Reports the error, stops the run and starts the "onerror" script. Callers still have to return
// by themselves, as nothing is thrown.
void ScriptError(int code, TScriptRun& run) {
  if (run.Stopped)
    return; // the first error of a run is the one reported
  const std::string text = GetMessageText(code);
  const std::string line = "Script error in " + TrimSpaces(DisplayPath(run.FileName, 30)) + " (" +
                           NumToStr(run.LineCounter) + "): " + text;
  LogWrite(lvError, line);
  if (LocalMode) {
    std::string shown = line;
    const std::size_t at = shown.find("): ");
    if (at != std::string::npos)
      shown[at + 2] = '|';
    HookTable.HookPressEnter(shown);
  }
  // Set before the handler script starts, so that this run is already ended when control comes
  // back.
  run.Stopped = true;
  run.EndOfProcedure = true;
  const std::string onerror = BuildFileName("onerror", "vrs", FullDirName(GetPrompt(229)));
  // An error inside the handler itself must not start the handler again, or it would call itself
  // without end.
  if (Upper(onerror) != Upper(run.FileName) && !AppTerminated())
    HookTable.HookRunScript(("onerror " + run.FileName).substr(0, 88) + " " +
                            NumToStr(run.LineCounter) + " " + NumToStr(code));
}

namespace {

// Skips to the matching ELSE (when asked) or END; 1 at an END, 2 at an
// ELSE, 0 at the end of the procedure.
int SkipBranch(TScriptRun& run, bool stop_at_else) {
  int level = 0;
  std::string st;
  while (ReadScriptLine(run, st)) {
    const std::string& key = run.Key;
    // Nested IFs are counted, so that their ELSE and END are not taken for those of the branch
    // being skipped.
    if (CommandWordOf(key) == "IF") {
      ++level;
    } else if (key == "END") {
      if (level == 0)
        return 1;
      --level;
    } else if (key == "ELSE" && level == 0 && stop_at_else) {
      return 2;
    }
  }
  return 0;
}

// Used both for a procedure's END and for one that ran out of statements. With no caller left, the
// run stops.
void ReturnFromProcedure(TScriptRun& run) {
  if (run.CallStack.empty()) {
    run.Stopped = true;
    return;
  }
  // A copy, because the frame is destroyed by the next line.
  const TScriptCallFrame f = run.CallStack.back();
  run.CallStack.pop_back();
  run.Current = f.Procedure;
  run.LineCounter = f.LineCounter;
  run.NextLine = f.LineIndex;
  run.IfDepth = f.IfDepth;
  run.Pending = f.Pending;
  run.EndOfProcedure = false;
  // The caller's header was passed long ago, so ordinary statements are expected again.
  run.State = 1;
}

// Blanks around every run of '<', '=' and '>' outside double quotes.  A
// quoted text is left as written: blanks put into it would make the condition
// compare another text than the script's ("a=b" as "a = b").
std::string SpaceOperators(const std::string& s) {
  std::string out;
  bool quoted = false;
  auto is_op = [](char c) { return c == '<' || c == '=' || c == '>'; };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"')
      quoted = !quoted;
    if (!quoted && is_op(c)) {
      // Only the ends of a run of operator signs get blanks, which keeps "<=" whole: "A<=B"
      // becomes "A <= B".
      const bool run_start = i == 0 || !is_op(s[i - 1]);
      const bool run_end = i + 1 >= s.size() || !is_op(s[i + 1]);
      if (run_start && !out.empty() && out.back() != ' ' && out.back() != '"')
        out += ' ';
      out += c;
      if (run_end && i + 1 < s.size() && s[i + 1] != ' ' && s[i + 1] != '"')
        out += ' ';
      continue;
    }
    out += c;
  }
  return out;
}

// SCORE#I becomes SCORE#3 with I = 3.
bool SubstituteIndexes(TScriptRun& run, std::string& st) {
  std::string out;
  std::string word;
  bool quoted = false;
  auto flush = [&]() -> bool {
    // An index that begins with a digit is left as it is. Another one is evaluated in place, and
    // EvalNumber may have reported the error itself, hence the test of Stopped.
    const std::size_t h = word.find('#');
    if (h != std::string::npos && h + 1 < word.size() &&
        !(word[h + 1] >= '0' && word[h + 1] <= '9')) {
      std::string index = word.substr(h + 1);
      if (!EvalNumber(run, index, 23)) {
        if (!run.Stopped)
          ScriptError(366, run);
        return false;
      }
      word = word.substr(0, h + 1) + index;
    }
    out += word;
    word.clear();
    return true;
  };
  for (char c : st) {
    if (c == '"')
      quoted = !quoted;
    if (!quoted && (c == ' ' || c == '(' || c == ')' || c == ',' || c == '=')) {
      if (!flush())
        return false;
      out += c;
    } else {
      word += c;
    }
  }
  // The last word has no separator behind it and is still waiting.
  if (!flush())
    return false;
  st = out;
  return true;
}

// The value of an assignment: from the first '=' to the next one, the
// second looked for outside double quotes.
std::string AssignedText(const std::string& st) {
  const std::size_t eq = st.find('=');
  if (eq == std::string::npos)
    return {};
  bool quoted = false;
  std::size_t end = st.size();
  for (std::size_t i = eq + 1; i < st.size(); ++i) {
    if (st[i] == '"')
      quoted = !quoted;
    else if (st[i] == '=' && !quoted) {
      end = i;
      break;
    }
  }
  return TrimSpaces(st.substr(eq + 1, end - eq - 1));
}

// Evaluates by the variable's kind, stores the result as text and remembers whether it came from
// the caller. Nothing is stored once the run has stopped.
void Assign(TScriptRun& run, TScriptVariable& v, const std::string& st) {
  if (v.ReadOnly) {
    ScriptError(367, run);
    return;
  }
  // Copied so that the variable is reached by name from here on; v need not stay valid while the
  // expression is evaluated.
  const std::string name = v.Name;
  const uint8_t kind = v.Kind;
  std::string text = AssignedText(st);
  std::string value;
  bool from_caller = false;
  if (kind == svString) {
    std::string marks;
    value = EvalString(run, text, true, &marks);
    // A '\1' among the marks stands for text that came from the caller. It is kept with the
    // variable, so that a later '&' statement can refuse it.
    from_caller = marks.find('\1') != std::string::npos;
  } else if (kind == svLogical) {
    const std::string u = Upper(text);
    if (u == "TRUE")
      value = "1";
    else if (u == "FALSE")
      value = "0";
    else
      value = EvalCondition(run, text) ? "1" : "0";
  } else {
    if (!EvalNumber(run, text, 23))
      return;
    value = text;
  }
  if (run.Stopped)
    return;
  SetScriptVariableValue(run, name, value);
  if (TScriptVariable* set = FindScriptVariable(run, name))
    set->FromCaller = from_caller;
  // A name with '$' is also passed to StoreUserVariable. The password is then emptied in the run,
  // so the script cannot read it back.
  if (!name.empty() && name[0] == '$') {
    StoreUserVariable(name, value);
    if (name == "$PSWD")
      SetScriptVariableValue(run, name, "");
    RefreshAreaVariables(name, run);
  }
}

// Carries out one statement. The statement and run.Key must not be empty, which ReadScriptLine
// sees to. Labels, END and the header are judged by the text as written, before '&' or an index is
// worked out.
void HandleStatement(TScriptRun& run, const std::string& statement) {
  // Copied only when a computed statement or an array index changes them.
  std::string changed, changed_key;
  const std::string* stp = &statement;
  const std::string* keyp = &run.Key;
  const std::string& key = run.Key;
  if (key.back() == ':')
    return;
  if (key == "END") {
    if (run.State == 3)
      ScriptError(349, run);
    else if (run.IfDepth > 0)
      --run.IfDepth;
    else
      ReturnFromProcedure(run);
    return;
  }
  // State 3 means a procedure was just entered: its header is passed over, and anything else in
  // its place is an error.
  if (run.State == 3) {
    if (key == "PROGRAM" || key.rfind("PROCEDURE ", 0) == 0)
      run.State = 1;
    else
      ScriptError(352, run);
    return;
  }
  if (statement[0] == '&') {
    std::string marks;
    changed = TrimSpaces(EvalString(run, statement.substr(1), false, &marks));
    if (run.Stopped || changed.empty())
      return;
    // A caller's text is never run as a statement of the script.
    if (marks.find('\1') != std::string::npos) {
      ScriptError(352, run);
      return;
    }
    stp = &changed;
  }
  if (stp->find('#') != std::string::npos) {
    // After a '&' the text is already in changed and must not be replaced by the written
    // statement.
    if (stp != &changed)
      changed = statement;
    if (!SubstituteIndexes(run, changed))
      return;
    stp = &changed;
  }
  // run.Key still belongs to the written statement, so a changed one needs a key of its own.
  if (stp == &changed) {
    changed_key = Upper(changed);
    keyp = &changed_key;
  }
  const std::string& st = *stp;
  const std::string word = CommandWordOf(*keyp);
  if (word == "IF") {
    const std::string cond = SpaceOperators(TrimSpaces(st.substr(2)));
    const bool ok = EvalCondition(run, cond);
    if (run.Stopped)
      return;
    // A false condition skips to ELSE or END. At END the IF is over and was never counted; at ELSE
    // its branch runs, so the IF is counted and its END takes it off again.
    if (!ok && SkipBranch(run, true) == 1)
      return;
    ++run.IfDepth;
    return;
  }
  // Reached only by running through the true branch. The skip also reads the closing END, so the
  // count is lowered here.
  if (word == "ELSE") {
    if (run.IfDepth == 0) {
      ScriptError(352, run);
      return;
    }
    SkipBranch(run, false);
    --run.IfDepth;
    return;
  }
  // Commands come first, then GOTO, HALT and EXIT, then procedures and last variables, so a
  // procedure or variable named like a command is not reached by that name.
  if (RunScriptCommand(run, word, st))
    return;
  if (word == "GOTO") {
    static constexpr TCharSet blank{" "};
    const std::string label = ExtractWord(2, *keyp, blank).substr(0, 20);
    run.IfDepth = 0;
    // Only labels of the current procedure are found. The open IFs are those at the label: a jump
    // from inside two IFs to a label outside them sets 0, so the next END ends the procedure.
    for (const TScriptLabel& l : run.Procedures[run.Current].Labels)
      if (l.Name == label) {
        run.NextLine = l.LineIndex + 1;
        run.LineCounter = l.LineNumber;
        run.IfDepth = l.IfDepth;
        run.Pending.clear();
        return;
      }
    ScriptError(370, run);
    return;
  }
  if (word == "HALT") {
    run.Stopped = true;
    return;
  }
  if (word == "EXIT") {
    // The last stored statement is the block's own END. With no IF open, running it returns to the
    // caller.
    run.NextLine = static_cast<int32_t>(run.Procedures[run.Current].Lines.size()) - 1;
    run.IfDepth = 0;
    run.Pending.clear();
    return;
  }
  if (TScriptProcedure* p = FindScriptProcedure(run, word)) {
    if (run.CallStack.size() >= kMaxScriptCallDepth) {
      LogWrite(lvError,
               "Script " + run.FileName + ": procedure calls nested too deep at " + p->Name);
      run.Stopped = true;
      return;
    }
    // NextLine already points behind the call, so the caller goes on with the following statement.
    run.CallStack.push_back({run.Current, run.LineCounter, run.NextLine, run.IfDepth, run.Pending});
    run.Current = static_cast<int32_t>(p - run.Procedures.data());
    run.LineCounter = p->FirstLine;
    run.NextLine = 0;
    run.IfDepth = 0;
    run.Pending.clear();
    run.State = 3;
    return;
  }
  if (TScriptVariable* v = FindScriptVariable(run, word)) {
    Assign(run, *v, st);
    return;
  }
  ScriptError(352, run);
}

} // namespace

// Holds for one start: RunScript takes it over and clears it before any statement runs, so scripts
// started by that script do not inherit it.
bool NextScriptArgumentsFromCaller = false;

bool RunScriptWithCallerArguments(const std::string& run_text) {
  NextScriptArgumentsFromCaller = true;
  const int result = HookTable.HookRunScript(run_text);
  // Cleared here too, because RunScript returns before taking the flag when the name is empty.
  NextScriptArgumentsFromCaller = false;
  return result != 0;
}

// The result tells whether the script was started and not cut short, not whether it went well: a
// script ended by ScriptError, or one without a main block, still gives true.
bool RunScript(const std::string& run_text) {
  static constexpr TCharSet blank{" "};
  TScriptRun run;
  run.RunText = run_text.substr(0, 80);
  const std::string name = ExtractWord(1, run.RunText, blank);
  if (name.empty())
    return false;
  for (int i = 2, n = WordCount(run.RunText, blank); i <= n; ++i)
    run.Arguments.push_back(ExtractWord(i, run.RunText, blank));
  run.ArgumentsFromCaller = NextScriptArgumentsFromCaller;
  NextScriptArgumentsFromCaller = false;
  const std::string dir = FullDirName(GetPrompt(229));
  // Never cut: a name cut to fit would open another script than the one named.
  run.FileName = BuildFileName(name, "vrs", dir);
  // The file must lie in the script directory itself or below it.
  const std::string real_dir =
      run.FileName.empty() ? std::string() : FullDirName(PathDirectory(run.FileName));
  // Both the name and its directory as FullDirName gives it have to begin with the script
  // directory. An empty directory is refused, since any name begins with an empty text.
  if (dir.empty() || run.FileName.rfind(dir, 0) != 0 || real_dir.rfind(dir, 0) != 0) {
    LogWrite(lvError, "Script " + run.FileName + " has unsecure path!");
    return false;
  }
  if (g_nesting >= kMaxScriptNesting) {
    LogWrite(lvError, "Script " + run.FileName + " not run: scripts nested too deep");
    return false;
  }
  run.Source = std::fopen(ResolvePath(run.FileName).c_str(), "rb");
  if (run.Source == nullptr)
    return false;
  // The destructor lowers the count on every way out of the function.
  struct TNesting {
    TNesting() { ++g_nesting; }
    ~TNesting() { --g_nesting; }
  } nesting;
  SetShownFileName(run.FileName);
  DefineScriptVariables(run);
  LoadScriptProcedures(run);
  // All statements are in memory now, so the file is not held open while the script waits for the
  // caller.
  std::fclose(run.Source);
  run.Source = nullptr;
  if (!run.Stopped) {
    TScriptProcedure* main = FindScriptProcedure(run, " MAIN");
    if (main == nullptr) {
      LogWrite(lvError, "Could not find MAIN procedure in " + run.FileName);
    } else {
      run.Current = static_cast<int32_t>(main - run.Procedures.data());
      run.LineCounter = main->FirstLine;
      run.NextLine = 0;
      run.IfDepth = 0;
      // The main block is entered like a called procedure: its header comes first.
      run.State = 3;
      run.ProcedureMode = true;
      run.Pending.clear();
      run.EndOfProcedure = false;
      std::string st;
      while (!run.Stopped) {
        if (AppTerminated()) {
          run.CutShort = true;
          break;
        }
        // A script is a wait of the session: the watchdog sees carrier
        // loss and the time limit between any two statements.
        SessionTick();
        // False has two meanings: with Stopped set the run is over, otherwise only the current
        // procedure is.
        if (!ReadScriptLine(run, st)) {
          if (run.Stopped)
            break;
          ReturnFromProcedure(run); // a procedure that ran out of lines returns
          continue;
        }
        HandleStatement(run, st);
      }
    }
  }
  if (AppTerminated())
    run.CutShort = true;
  return !run.CutShort;
}

// Has to be called before scripts are started through the hook, as ScriptError and
// RunScriptWithCallerArguments do.
void InstallScriptHooks() {
  HookTable.HookRunScript = [](const std::string& run_text) { return RunScript(run_text) ? 1 : 0; };
}

} // namespace vel
