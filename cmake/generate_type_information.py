#!/usr/bin/env python3
"""Turns a type-information file into the C++ of a COM library: GUID
constants, enums and records, the interfaces as abstract classes in slot
order, the type descriptions with one call thunk per member (the tables the
generic IDispatch of platform/type_dispatch.h works from), and for each class
a surface: platform::DispatchObject over its default interface with every
member answering E_NOTIMPL until the class overrides it.

usage: generate_type_information.py <file> <output stem> <namespace> <header include path>

The file, one declaration a line ('#' starts a comment; indented lines
belong to the block above):

  library <Name> <LIBID> <major>.<minor> <lcid> "<help string>"
  enum <Name>
    <Member> <value>, <Member> <value>, ...
  record <alias> <tag>
    <type> <field>, ...
  interface <Name> <IID> : <base>
    method <name> <DISPID|auto> (<parameters>)
    property <name> <DISPID|auto> <type> ro|rw [(<parameters>)] [restricted]
  class <Name> <CLSID> <ProgID part>|- [aggregatable] : <default interface> <other interfaces...>

A parameter is "[in]" (or nothing), "[out]" or "[out, retval]", its type and
its name; out parameters carry one '*' more than their type. An automatic
DISPID is 0x60000000 + (depth below IDispatch << 16) + position, where
position counts the members of the interface, a property once. ProgIDs are
<library>.<part>.1 with the version-independent <library>.<part>; a class
with '-' is not registered. Any fault stops the build with the line.
"""

import re
import sys

# type -> (C++ type, Invoke VARTYPE, VARIANT field)
SCALARS = {
    "BSTR": ("BSTR", "VT_BSTR", "bstrVal"),
    "VARIANT_BOOL": ("VARIANT_BOOL", "VT_BOOL", "boolVal"),
    "long": ("LONG", "VT_I4", "lVal"),
    "unsigned long": ("ULONG", "VT_UI4", "ulVal"),
    "short": ("SHORT", "VT_I2", "iVal"),
    "unsigned short": ("USHORT", "VT_UI2", "uiVal"),
    "int": ("INT", "VT_INT", "intVal"),
    "unsigned int": ("UINT", "VT_UINT", "uintVal"),
    "unsigned char": ("BYTE", "VT_UI1", "bVal"),
    "float": ("FLOAT", "VT_R4", "fltVal"),
    "double": ("DOUBLE", "VT_R8", "dblVal"),
    "DATE": ("DATE", "VT_DATE", "date"),
    "LONGLONG": ("LONGLONG", "VT_I8", "llVal"),
    "IDispatch*": ("IDispatch*", "VT_DISPATCH", "pdispVal"),
    "IUnknown*": ("IUnknown*", "VT_UNKNOWN", "punkVal"),
    "SAFEARRAY(BSTR)": ("SAFEARRAY*", "VT_ARRAY | VT_BSTR", "parray"),
}
GUID_TEXT = re.compile(r"^\{?([0-9A-Fa-f]{8})-([0-9A-Fa-f]{4})-([0-9A-Fa-f]{4})-([0-9A-Fa-f]{4})-([0-9A-Fa-f]{12})\}?$")
NAME = re.compile(r"^[A-Za-z_]\w*$")


class Fault(Exception):
    pass


def split_top(text, sep=","):
    parts, depth, cur = [], 0, ""
    for c in text:
        if c in "([":
            depth += 1
        elif c in ")]":
            depth -= 1
        if c == sep and depth == 0:
            parts.append(cur)
            cur = ""
        else:
            cur += c
    if cur.strip():
        parts.append(cur)
    return [p.strip() for p in parts]


def guid(text):
    m = GUID_TEXT.match(text)
    if not m:
        raise Fault("bad GUID " + text)
    return [g.upper() for g in m.groups()]


def guid_init(g):
    d4 = g[3] + g[4]
    bytes_ = ", ".join("0x" + d4[i:i + 2] for i in range(0, 16, 2))
    return "{0x%s, 0x%s, 0x%s, {%s}}" % (g[0], g[1], g[2], bytes_)


class Lib:
    def __init__(self):
        self.name = None
        self.enums = {}      # name -> [(member, value)]
        self.records = {}    # alias -> (tag, [(type, field)])
        self.interfaces = {}  # name -> dict
        self.order = []      # interface names in file order
        self.classes = []


def parse_params(text, lib, line):
    params = []
    for p in split_top(text):
        m = re.match(r"^(\[[^\]]*\])?\s*(.+?)\s*(\w+)$", p)
        if not m:
            raise Fault("bad parameter '%s'" % p)
        attrs = [a.strip() for a in (m.group(1) or "[in]")[1:-1].split(",")]
        ptype = re.sub(r"\s+", " ", m.group(2)).replace(" *", "*")
        out = "out" in attrs
        retval = "retval" in attrs
        if out:
            if not ptype.endswith("*"):
                raise Fault("out parameter '%s' is no pointer" % p)
            ptype = ptype[:-1]
        check_type(ptype, lib)
        params.append({"name": m.group(3), "type": ptype, "out": out, "retval": retval})
    for i, p in enumerate(params):
        if p["retval"] and i != len(params) - 1:
            raise Fault("retval must be the last parameter")
    return params


def check_type(t, lib):
    if t in SCALARS or t in lib.enums or t in lib.records or t == "VARIANT":
        return
    if t.endswith("*") and t[:-1] in lib.interfaces:
        return
    raise Fault("unknown type '%s'" % t)


def parse(path):
    lib = Lib()
    block = None
    with open(path, encoding="utf-8") as f:
        lines = f.readlines()
    for number, raw in enumerate(lines, 1):
        text = raw.split("#", 1)[0].rstrip()
        if not text.strip():
            continue
        try:
            indented = text[0] in " \t"
            words = text.split()
            if not indented:
                block = None
                kind = words[0]
                if kind == "library":
                    m = re.match(r'^library\s+(\w+)\s+(\S+)\s+(\d+)\.(\d+)\s+(0x[0-9A-Fa-f]+|\d+)\s+"([^"]*)"$', text)
                    if not m:
                        raise Fault("bad library line")
                    lib.name, lib.libid = m.group(1), guid(m.group(2))
                    lib.major, lib.minor, lib.lcid, lib.help = m.group(3), m.group(4), m.group(5), m.group(6)
                elif kind == "enum":
                    block = ("enum", words[1])
                    lib.enums[words[1]] = []
                elif kind == "record":
                    block = ("record", words[1])
                    lib.records[words[1]] = (words[2], [])
                elif kind == "interface":
                    m = re.match(r"^interface\s+(\w+)\s+(\S+)\s*:\s*(\w+)$", text)
                    if not m:
                        raise Fault("bad interface line")
                    name, base = m.group(1), m.group(3)
                    if base != "IDispatch" and base not in lib.interfaces:
                        raise Fault("unknown base " + base)
                    lib.interfaces[name] = {"name": name, "iid": guid(m.group(2)),
                                            "base": None if base == "IDispatch" else base, "members": []}
                    lib.order.append(name)
                    block = ("interface", name)
                elif kind == "class":
                    m = re.match(r"^class\s+(\w+)\s+(\S+)\s+(\S+)(\s+aggregatable)?\s*:\s*(.+)$", text)
                    if not m:
                        raise Fault("bad class line")
                    ifaces = m.group(5).split()
                    for i in ifaces:
                        if i not in lib.interfaces:
                            raise Fault("unknown interface " + i)
                    chain = []
                    i = ifaces[0]
                    while i:
                        chain.append(i)
                        i = lib.interfaces[i]["base"]
                    if any(i not in chain for i in ifaces):
                        raise Fault("a class's interfaces must be its default one and its bases")
                    lib.classes.append({"name": m.group(1), "clsid": guid(m.group(2)),
                                        "part": None if m.group(3) == "-" else m.group(3),
                                        "aggregatable": bool(m.group(4)), "interfaces": ifaces})
                else:
                    raise Fault("unknown declaration " + kind)
            elif block and block[0] == "enum":
                for item in split_top(text.strip()):
                    member, value = item.split()
                    lib.enums[block[1]].append((member, int(value, 0)))
            elif block and block[0] == "record":
                for item in split_top(text.strip()):
                    ftype, field = item.rsplit(None, 1)
                    if ftype != "long":
                        raise Fault("record fields are long")
                    lib.records[block[1]][1].append((ftype, field))
            elif block and block[0] == "interface":
                parse_member(text.strip(), lib, lib.interfaces[block[1]])
            else:
                raise Fault("indented line outside a block")
        except (Fault, ValueError, IndexError) as e:
            sys.exit("%s:%d: %s" % (path, number, e))
    if not lib.name:
        sys.exit("%s: no library line" % path)
    assign_dispids(lib, path)
    return lib


def parse_member(text, lib, iface):
    m = re.match(r"^method\s+(\w+)\s+(\S+)\s*\((.*)\)\s*(restricted)?$", text)
    position = len({mm["name"] for mm in iface["members"]})
    if m:
        iface["members"].append({"name": m.group(1), "dispid": m.group(2), "kind": "method",
                                 "params": parse_params(m.group(3), lib, text), "restricted": bool(m.group(4)),
                                 "position": position})
        return
    m = re.match(r"^property\s+(\w+)\s+(\S+)\s+(.+?)\s+(ro|rw)\s*(\((.*)\))?\s*(restricted)?$", text)
    if not m:
        raise Fault("bad member line")
    ptype = m.group(3)
    check_type(ptype, lib)
    extra = parse_params(m.group(6), lib, text) if m.group(6) else []
    common = {"name": m.group(1), "dispid": m.group(2), "restricted": bool(m.group(7)), "position": position}
    iface["members"].append(dict(common, kind="get", params=extra + [
        {"name": "pVal", "type": ptype, "out": True, "retval": True}]))
    if m.group(4) == "rw":
        iface["members"].append(dict(common, kind="put", params=extra + [
            {"name": "newVal", "type": ptype, "out": False, "retval": False}]))


def assign_dispids(lib, path):
    for name in lib.order:
        iface = lib.interfaces[name]
        depth, base = 0, iface["base"]
        while base:
            depth, base = depth + 1, lib.interfaces[base]["base"]
        for m in iface["members"]:
            if m["dispid"] == "auto":
                m["dispid"] = 0x60000000 + (depth << 16) + m["position"]
            else:
                m["dispid"] = int(m["dispid"], 0)
        # One DISPID per member along the chain (a property's get and put share it).
        seen = {}
        i = name
        while i:
            for m in lib.interfaces[i]["members"]:
                owner = seen.setdefault(m["dispid"], m["name"])
                if owner != m["name"]:
                    sys.exit("%s: DISPID %d of %s.%s is also %s's" % (path, m["dispid"], i, m["name"], owner))
            i = lib.interfaces[i]["base"]


# ---- C++ forms of a type ----

def cpp_type(t, lib):
    if t in SCALARS:
        return SCALARS[t][0]
    if t in lib.enums or t in lib.records or t == "VARIANT":
        return t
    return t  # an interface pointer


def vt_of(t, lib):
    if t in SCALARS:
        return SCALARS[t][1]
    if t in lib.enums:
        return "VT_I4"
    if t in lib.records:
        return "VT_ARRAY | VT_I4"
    if t == "VARIANT":
        return "VT_VARIANT"
    return "VT_DISPATCH"


def in_expr(t, i, lib):
    if t in SCALARS:
        return "a[%d].%s" % (i, SCALARS[t][2])
    if t in lib.enums:
        return "static_cast<%s>(a[%d].lVal)" % (t, i)
    if t in lib.records:
        return "%s_from_array(a[%d].parray)" % (t, i)
    if t == "VARIANT":
        return "a[%d]" % i
    raise Fault("an [in] parameter of interface type %s; declare it IDispatch*" % t)


def out_store(t, i, lib):
    if t in SCALARS:
        return "a[%d].%s = out%d;" % (i, SCALARS[t][2], i)
    if t in lib.enums:
        return "a[%d].lVal = out%d;" % (i, i)
    if t in lib.records:
        return ("a[%d].parray = %s_to_array(out%d);\n  if (SUCCEEDED(hr) && !a[%d].parray) return E_OUTOFMEMORY;"
                % (i, t, i, i))
    if t == "VARIANT":
        return "a[%d] = out%d;" % (i, i)
    return "a[%d].pdispVal = out%d;" % (i, i)


def method_name(m):
    return {"method": "", "get": "get_", "put": "put_"}[m["kind"]] + m["name"]


def signature(m, lib, named=True):
    parts = []
    for p in m["params"]:
        t = cpp_type(p["type"], lib) + ("*" if p["out"] else "")
        parts.append(t + (" " + p["name"] if named else ""))
    return "HRESULT %s(%s)" % (method_name(m), ", ".join(parts))


def chain(lib, name):
    out = []
    while name:
        out.append(name)
        name = lib.interfaces[name]["base"]
    return list(reversed(out))


def generate(lib, stem, namespace, include):
    ns = namespace
    h = ["// Generated by cmake/generate_type_information.py; do not edit.", "#pragma once", "",
         "#include <cstdint>", "", '#include "platform/com_object.h"', '#include "platform/safe_array.h"', "",
         "namespace %s {" % ns, ""]
    h.append("extern const GUID LIBID_%s;" % lib.name)
    for c in lib.classes:
        h.append("extern const CLSID CLSID_%s;" % c["name"])
    for name in lib.order:
        h.append("extern const IID IID_%s;" % name)
    h.append("")
    for name, members in lib.enums.items():
        h.append("enum %s : std::int32_t {" % name)
        h.extend("  %s = %d," % mv for mv in members)
        h.append("};")
    for alias, (tag, fields) in lib.records.items():
        h.append("struct %s {" % tag)
        h.extend("  LONG %s;" % f for _, f in fields)
        h.append("};")
        h.append("typedef %s %s;" % (tag, alias))
    h.append("")
    for name in lib.order:
        h.append("class %s;" % name)
    for name in lib.order:
        iface = lib.interfaces[name]
        h.append("")
        h.append("class %s : public %s {" % (name, iface["base"] or "IDispatch"))
        h.append(" public:")
        for m in iface["members"]:
            h.append("  virtual %s = 0;" % signature(m, lib))
        h.append("")
        h.append(" protected:")
        h.append("  ~%s() = default;" % name)
        h.append("};")
    h.append("")
    for name in lib.order:
        h.append("extern const platform::InterfaceDescription kInterface_%s;" % name)
    for c in lib.classes:
        h.append("extern const platform::ClassDescription kClass_%s;" % c["name"])
    h.append("extern const platform::LibraryDescription kLibrary_%s;" % lib.name)
    for c in lib.classes:
        default = c["interfaces"][0]
        h.append("")
        h.append("// %s's members, each E_NOTIMPL until the class overrides it." % c["name"])
        h.append("class %sSurface : public platform::DispatchObject<%s> {" % (c["name"], default))
        h.append(" public:")
        h.append("  explicit %sSurface(platform::ModuleCount* module = nullptr)" % c["name"])
        h.append("      : platform::DispatchObject<%s>(kClass_%s, module) {}" % (default, c["name"]))
        for i in chain(lib, default):
            for m in lib.interfaces[i]["members"]:
                h.append("  %s override { return E_NOTIMPL; }" % signature(m, lib, named=False))
        h.append("};")
    h += ["", "}  // namespace %s" % ns, ""]

    s = ["// Generated by cmake/generate_type_information.py; do not edit.", '#include "%s"' % include, "",
         "namespace %s {" % ns, ""]
    s.append("const GUID LIBID_%s = %s;" % (lib.name, guid_init(lib.libid)))
    for c in lib.classes:
        s.append("const CLSID CLSID_%s = %s;" % (c["name"], guid_init(c["clsid"])))
    for name in lib.order:
        s.append("const IID IID_%s = %s;" % (name, guid_init(lib.interfaces[name]["iid"])))
    s.append("")
    s.append("namespace {")
    for alias, (tag, fields) in lib.records.items():
        s.append("")
        s.append("%s %s_from_array(SAFEARRAY* array) {" % (alias, alias))
        s.append("  const LONG* data = static_cast<const LONG*>(array->pvData);")
        s.append("  %s r{};" % alias)
        s.extend("  r.%s = data[%d];" % (f, k) for k, (_, f) in enumerate(fields))
        s.append("  return r;")
        s.append("}")
        s.append("")
        s.append("SAFEARRAY* %s_to_array(const %s& r) {" % (alias, alias))
        s.append("  SAFEARRAY* array = SafeArrayCreateVector(VT_I4, 0, %d);" % len(fields))
        s.append("  if (!array) return nullptr;")
        s.append("  LONG* data = static_cast<LONG*>(array->pvData);")
        s.extend("  data[%d] = r.%s;" % (k, f) for k, (_, f) in enumerate(fields))
        s.append("  return array;")
        s.append("}")
    for name in lib.order:
        iface = lib.interfaces[name]
        for k, m in enumerate(iface["members"]):
            s.append("")
            s.append("HRESULT call_%s_%d(IDispatch* self, VARIANT* a) {" % (name, k))
            args = []
            outs = []
            if not m["params"]:
                s.append("  (void)a;")
            for i, p in enumerate(m["params"]):
                if p["out"]:
                    t = cpp_type(p["type"], lib)
                    if p["type"] == "VARIANT":
                        s.append("  VARIANT out%d;" % i)
                        s.append("  VariantInit(&out%d);" % i)
                    else:
                        s.append("  %s out%d{};" % (t, i))
                    args.append("&out%d" % i)
                    outs.append(out_store(p["type"], i, lib))
                else:
                    args.append(in_expr(p["type"], i, lib))
            s.append("  const HRESULT hr = static_cast<%s*>(self)->%s(%s);" % (name, method_name(m), ", ".join(args)))
            s.extend("  " + o for o in outs)
            s.append("  return hr;")
            s.append("}")
        s.append("")
        for k, m in enumerate(iface["members"]):
            s.append("const platform::ParamDescription kParams_%s_%d[] = {" % (name, k))
            for p in m["params"]:
                flags = "platform::kParamOut | platform::kParamRetval" if p["retval"] else (
                    "platform::kParamOut" if p["out"] else "0")
                elements = len(lib.records[p["type"]][1]) if p["type"] in lib.records else 0
                s.append('    {"%s", %s, %s, %d},' % (p["name"], vt_of(p["type"], lib), flags, elements))
            if not m["params"]:
                s.append('    {"", VT_EMPTY, 0, 0},')
            s.append("};")
        s.append("const platform::MemberDescription kMembers_%s[] = {" % name)
        kinds = {"method": "kMethod", "get": "kGet", "put": "kPut"}
        for k, m in enumerate(iface["members"]):
            s.append('    {"%s", %d, platform::MemberKind::%s, %s, kParams_%s_%d, %d, call_%s_%d},' % (
                m["name"], m["dispid"] if m["dispid"] < 0x80000000 else m["dispid"] - (1 << 32), kinds[m["kind"]],
                "true" if m["restricted"] else "false", name, k, len(m["params"]), name, k))
        s.append("};")
    for c in lib.classes:
        s.append("const platform::InterfaceDescription* const kInterfaces_%s[] = {%s};" % (
            c["name"], ", ".join("&kInterface_%s" % i for i in c["interfaces"])))
    s.append("")
    s.append("}  // namespace")
    s.append("")
    for name in lib.order:
        iface = lib.interfaces[name]
        base = "&kInterface_%s" % iface["base"] if iface["base"] else "nullptr"
        s.append('const platform::InterfaceDescription kInterface_%s = {"%s", %s, %s, kMembers_%s, %d};' % (
            name, name, guid_init(iface["iid"]), base, name, len(iface["members"])))
    for c in lib.classes:
        if c["part"]:
            prog = '"%s.%s.1", "%s.%s", "%s Object"' % (lib.name, c["part"], lib.name, c["part"], c["name"])
        else:
            prog = 'nullptr, nullptr, "%s Object"' % c["name"]
        s.append('const platform::ClassDescription kClass_%s = {"%s", %s, %s, kInterfaces_%s, %d, %s, &kLibrary_%s};'
                 % (c["name"], c["name"], guid_init(c["clsid"]), prog, c["name"], len(c["interfaces"]),
                    "true" if c["aggregatable"] else "false", lib.name))
    s.append("")
    s.append("namespace {")
    s.append("const platform::ClassDescription* const kClasses[] = {%s};" % ", ".join(
        "&kClass_%s" % c["name"] for c in lib.classes))
    s.append("}  // namespace")
    s.append('const platform::LibraryDescription kLibrary_%s = {"%s", %s, %s, %s, %s, "%s", kClasses, %d};' % (
        lib.name, lib.name, guid_init(lib.libid), lib.major, lib.minor, lib.lcid, lib.help, len(lib.classes)))
    s += ["", "}  // namespace %s" % ns, ""]

    with open(stem + ".h", "w", encoding="utf-8") as f:
        f.write("\n".join(h))
    with open(stem + ".cpp", "w", encoding="utf-8") as f:
        f.write("\n".join(s))


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    lib = parse(sys.argv[1])
    try:
        generate(lib, sys.argv[2], sys.argv[3], sys.argv[4])
    except Fault as e:
        sys.exit("%s: %s" % (sys.argv[1], e))


if __name__ == "__main__":
    main()
