// Whether a text is well-formed XML: one root element, every element
// closed in order, attributes quoted and named once, references to the
// five predefined entities or to characters (any entity once the document
// has a type declaration), comments, processing instructions, CDATA
// sections and a document type declaration where XML allows them, and no
// control character but tab, line feed and carriage return. No DTD is read
// and nothing is validated: the host's SNMP service reads its file as XML,
// nuvrev reads it line by line, and a file that is no XML is one the two
// may read differently.
#pragma once

#include <string>

// True when `text` is well-formed; otherwise false with `why` naming the
// line and the fault ("line 3: </enable> closes <targets>").
bool xml_well_formed(const std::string &text, std::string &why);
