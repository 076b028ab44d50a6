#include "history/Limits.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace quellix::history {

namespace {

std::string trimmed(const std::string &text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string leafOf(const std::string &path) { return path.substr(path.find_last_of('.') + 1); }

records::Figure figureNamed(const std::string &name, const std::string &expression) {
  std::vector<const records::Figure *> leaves;
  for (const records::Figure &f : records::allFigures()) {
    if (f.path == name) return f;
    if (leafOf(f.path) == name) leaves.push_back(&f);
  }
  if (leaves.size() == 1) return *leaves.front();
  if (leaves.empty())
    throw HistoryError("--limit \"" + expression + "\": no figure " + name +
                       " (figures are named by their JSON path, e.g. fioriPB.value)");
  std::string paths;
  for (const records::Figure *f : leaves) paths += (paths.empty() ? "" : ", ") + f->path;
  throw HistoryError("--limit \"" + expression + "\": " + name +
                     " is a figure of several analyses: " + paths);
}

std::string numberText(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  char text[40];
  std::snprintf(text, sizeof text, "%.10g", x);
  return text;
}

}  // namespace

Limit parseLimit(const std::string &expression) {
  const std::size_t at = expression.find_first_of("<>");
  if (at == std::string::npos)
    throw HistoryError("--limit \"" + expression +
                       "\": expected FIGURE OP NUMBER with OP one of <=, >=, <, >");
  Limit limit;
  limit.op = expression.substr(at, 1);
  std::size_t rest = at + 1;
  if (rest < expression.size() && expression[rest] == '=') {
    limit.op += '=';
    ++rest;
  }
  const std::string name = trimmed(expression.substr(0, at));
  limit.limitText = trimmed(expression.substr(rest));
  if (name.empty())
    throw HistoryError("--limit \"" + expression + "\": no figure before " + limit.op);
  char *end = nullptr;
  limit.limit = std::strtod(limit.limitText.c_str(), &end);
  if (limit.limitText.empty() || *end != '\0' || !std::isfinite(limit.limit))
    throw HistoryError("--limit \"" + expression + "\": expected a number after " + limit.op +
                       ", found \"" + limit.limitText + "\"");
  limit.figure = figureNamed(name, expression);
  return limit;
}

std::vector<LimitOutcome> checkLimits(const records::Json &object,
                                      const std::vector<Limit> &limits) {
  std::vector<LimitOutcome> outcomes;
  for (const Limit &l : limits) {
    LimitOutcome o;
    o.limit = &l;
    o.value = records::figureIn(object, l.figure);
    if (o.value) {
      const double v = *o.value, x = l.limit;
      o.pass = l.op == "<=" ? v <= x : l.op == ">=" ? v >= x : l.op == "<" ? v < x : v > x;
    }
    outcomes.push_back(o);
  }
  return outcomes;
}

records::Json limitsJson(const std::vector<LimitOutcome> &outcomes) {
  records::Json list = records::Json::array();
  for (const LimitOutcome &o : outcomes) {
    list.push_back(
        records::Json{{"figure", o.limit->figure.path},
                      {"op", o.limit->op},
                      {"limit", o.limit->limit},
                      {"value", o.value ? records::figureValue(*o.value) : records::Json(nullptr)},
                      {"pass", o.pass}});
  }
  return list;
}

std::string limitFailure(const std::string &file, const LimitOutcome &o) {
  return "limit failed: " + file + ": " + o.limit->figure.path + " = " +
         (o.value ? numberText(*o.value) : std::string("none")) + ", limit " + o.limit->op + " " +
         o.limit->limitText;
}

}  // namespace quellix::history
