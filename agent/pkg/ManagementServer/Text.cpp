#include "agent/pkg/ManagementServer/Text.h"

#include <google/protobuf/descriptor.h>

#include "base/Format.h"

namespace ManagementServer {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

namespace {

// Walks every string field of m. Without mutableMsg it only looks and answers
// true at the first text that is not UTF-8; with it, it rewrites such texts
// in mutableMsg (a copy of m) and answers false.
bool walk(const Message& m, Message* mutableMsg) {
    const Reflection* r = m.GetReflection();
    std::vector<const FieldDescriptor*> fields;
    r->ListFields(m, &fields);
    for (const FieldDescriptor* f : fields) {
        bool isText = f->type() == FieldDescriptor::TYPE_STRING;
        bool isMsg = f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
        if (!isText && !isMsg) continue;
        if (f->is_repeated()) {
            int n = r->FieldSize(m, f);
            for (int i = 0; i < n; i++) {
                if (isText) {
                    std::string s = r->GetRepeatedString(m, f, i);
                    if (!IsValidUTF8(s)) {
                        if (!mutableMsg) return true;
                        mutableMsg->GetReflection()->SetRepeatedString(mutableMsg, f, i,
                                                                       ValidUTF8(s));
                    }
                } else {
                    Message* sub = mutableMsg ? mutableMsg->GetReflection()->MutableRepeatedMessage(
                                                    mutableMsg, f, i)
                                              : nullptr;
                    if (walk(r->GetRepeatedMessage(m, f, i), sub) && !mutableMsg)
                        return true;
                }
            }
        } else if (isText) {
            std::string s = r->GetString(m, f);
            if (!IsValidUTF8(s)) {
                if (!mutableMsg) return true;
                mutableMsg->GetReflection()->SetString(mutableMsg, f, ValidUTF8(s));
            }
        } else {
            Message* sub =
                mutableMsg ? mutableMsg->GetReflection()->MutableMessage(mutableMsg, f) : nullptr;
            if (walk(r->GetMessage(m, f), sub) && !mutableMsg) return true;
        }
    }
    return false;
}

}  // namespace

bool HasInvalidUTF8(const Message& m) {
    return walk(m, nullptr);
}

void ScrubUTF8(Message& m) {
    // Reads through a copy so the walk never reads what it is rewriting.
    std::unique_ptr<Message> original(m.New());
    original->CopyFrom(m);
    walk(*original, &m);
}

}  // namespace ManagementServer
