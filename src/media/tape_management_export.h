#pragma once
// Exchange with an outside tape-management system: one fixed-width record
// line per volume in a file of "QO_VTMS:", and archive barcodes converted
// between their text ("ABCDE-12-123456"), their parts, a machine-readable
// run of characters and an eye-readable form laid out by a pattern
// ("XXXXX[-]XX[-]999999"). Results are 1 or 0; nothing raises.

// The caller's record: eight texts, each written at its own width.
struct TmsData {
  char fields[8][64];
};

// A barcode in parts; an empty part is absent.
struct _MMSBarCodeInfo {
  char prefix[6];
  char code[3];
  char number[10];
};

// Writes the record's 99-character line and CR LF at the start of
// "QO_VTMS:" + prefix + the first 5 characters of field 1 + ".FIL". Every
// field is cut at its width in the caller's record. A prefix or first field
// that would leave the directory (separators, "..", ":" or a reserved
// character) is refused. Failures are logged (module 5).
int vtms_WriteTMSFile(const char* prefix, TmsData* data);
// Parses prefix-code-number: 4-5, 2 and 2-9 characters. The parts passing
// their tests are stored; 0 for a malformed text and for the code "ON".
int vtms_str2bc(_MMSBarCodeInfo* out, const char* text);
// The present parts joined with "-"; 0 when none is present.
int vtms_bc2str(char* out, const _MMSBarCodeInfo* parts);
// The parts run together (5, 2 and 9 characters at most); 0 when none is
// present or the setting "ArchiveBarcodeFormat" cannot be read.
int _Cvt2Bar(char* out, const _MMSBarCodeInfo* parts, const char* pattern);
// The parts laid out by `pattern`: each right-aligned and padded with "0"
// to the width of its class group (in the caller's record too), the
// literal groups between them copied as they stand. 0 when a part is wider
// than its group or the pattern has more than five groups.
int _Cvt2Eye(char* out, _MMSBarCodeInfo* parts, const char* pattern);
