-- Wireshark dissector for the event notification service of Varnel, Ostrum
-- and ens-server: the 120-byte records on TCP port 4000 and the Directory
-- Service datagrams on UDP ports 8008 and 8002.
--
-- Installed into Wireshark's global plugin folder it loads by itself; to try
-- it from the source tree: tshark -X lua_script:wireshark/ens.lua -r FILE
-- Other ports: "Decode As..." ENS, or the tcp.port/udp.port tables.

local ens = Proto("ens", "Event Notification Service")

local RECORD_SIZE = 120
local TEXT_SIZE = 50
local REQUEST_SIZE = 50
local REPLY_SIZE = 8

local record_types = {
    [0] = "Subscribe",
    [1] = "Unsubscribe",
    [2] = "Publish",
    [3] = "Update",
}

local f = ens.fields
f.type = ProtoField.uint8("ens.type", "Type", base.DEC, record_types)
f.name = ProtoField.string("ens.name", "Event name")
f.value = ProtoField.string("ens.value", "Value")
f.reserved = ProtoField.bytes("ens.reserved", "Reserved")
f.sender = ProtoField.string("ens.sender", "Sender")
f.sender_family = ProtoField.uint16("ens.sender.family", "Family")
f.sender_port = ProtoField.uint16("ens.sender.port", "Port")
f.sender_addr = ProtoField.ipv4("ens.sender.addr", "Address")
f.resolve_text = ProtoField.string("ens.resolve.text", "Request")
f.resolve_addr = ProtoField.ipv4("ens.resolve.addr", "Server address")
f.resolve_port = ProtoField.uint32("ens.resolve.port", "Server port")

local e = {
    unterminated = ProtoExpert.new("ens.text.unterminated", "Text fills its field with no NUL",
                                   expert.group.MALFORMED, expert.severity.ERROR),
    bad_type = ProtoExpert.new("ens.type.unknown", "Unknown record type",
                               expert.group.MALFORMED, expert.severity.ERROR),
    empty_name = ProtoExpert.new("ens.name.empty", "Empty event name",
                                 expert.group.PROTOCOL, expert.severity.WARN),
    trailing = ProtoExpert.new("ens.text.trailing", "Bytes after the text's NUL are not zero",
                               expert.group.PROTOCOL, expert.severity.NOTE),
    bad_request = ProtoExpert.new("ens.resolve.bad_request", "Not a request for Event_NS",
                                  expert.group.PROTOCOL, expert.severity.WARN),
    no_server = ProtoExpert.new("ens.resolve.no_server", "Port 0: no server offered",
                                expert.group.RESPONSE_CODE, expert.severity.NOTE),
    bad_length = ProtoExpert.new("ens.resolve.bad_length", "Neither a request (50 bytes) nor a reply (8 bytes)",
                                 expert.group.MALFORMED, expert.severity.ERROR),
}
ens.experts = { e.unterminated, e.bad_type, e.empty_name, e.trailing, e.bad_request, e.no_server, e.bad_length }

-- The text of a fixed field: up to its first NUL, never past the field.
local function add_text(tree, pinfo, field, range)
    local length = range:len()
    for i = 0, range:len() - 1 do
        if range(i, 1):uint() == 0 then
            length = i
            break
        end
    end
    local text = length > 0 and range(0, length):string() or ""
    local item = tree:add(field, range, text)
    if length == range:len() then
        item:add_proto_expert_info(e.unterminated)
    else
        for i = length + 1, range:len() - 1 do
            if range(i, 1):uint() ~= 0 then
                item:add_proto_expert_info(e.trailing)
                break
            end
        end
    end
    return text, item
end

-- One record of the TCP connection, whole (dissect_tcp_pdus reassembles).
local function dissect_record(tvb, pinfo, root)
    local tree = root:add(ens, tvb(0, RECORD_SIZE))
    local type_value = tvb(0, 1):uint()
    local type_item = tree:add(f.type, tvb(0, 1))
    local type_name = record_types[type_value]
    if not type_name then
        type_item:add_proto_expert_info(e.bad_type)
        type_name = "Type " .. type_value
    end
    local name, name_item = add_text(tree, pinfo, f.name, tvb(1, TEXT_SIZE))
    if name == "" then name_item:add_proto_expert_info(e.empty_name) end
    local value = add_text(tree, pinfo, f.value, tvb(51, TEXT_SIZE))
    tree:add(f.reserved, tvb(101, 3))

    local sender = tvb(104, 16)
    local address = tostring(sender(4, 4):ipv4())
    local port = sender(2, 2):uint()
    local sender_tree = tree:add(f.sender, sender, address .. ":" .. port)
    sender_tree:add_le(f.sender_family, sender(0, 2))
    sender_tree:add(f.sender_port, sender(2, 2))
    sender_tree:add(f.sender_addr, sender(4, 4))

    local summary = type_name .. " " .. name
    if type_value == 2 or type_value == 3 then summary = summary .. "=" .. value end
    tree:append_text(", " .. summary)
    pinfo.cols.protocol = "ENS"
    -- Several records in one segment each add to the Info column.
    if tostring(pinfo.cols.info) == "" then
        pinfo.cols.info = summary
    else
        pinfo.cols.info:append(", " .. summary)
    end
    return RECORD_SIZE
end

local function record_length() return RECORD_SIZE end

local function dissect_tcp(tvb, pinfo, root)
    pinfo.cols.info = ""
    dissect_tcp_pdus(tvb, root, RECORD_SIZE, record_length, dissect_record, true)
    return tvb:len()
end

local function dissect_udp(tvb, pinfo, root)
    pinfo.cols.protocol = "ENS"
    local tree = root:add(ens, tvb(), "Event Notification Service, Directory")
    local length = tvb:len()
    if length == REQUEST_SIZE then
        local text, item = add_text(tree, pinfo, f.resolve_text, tvb(0, REQUEST_SIZE))
        if text ~= "RESOLVE:Event_NS" then item:add_proto_expert_info(e.bad_request) end
        pinfo.cols.info = "Resolve request " .. text
        tree:append_text(", Resolve request")
    elseif length == REPLY_SIZE then
        tree:add(f.resolve_addr, tvb(0, 4))
        local port = tvb(4, 4):le_uint()
        local port_item = tree:add_le(f.resolve_port, tvb(4, 4))
        local server = tostring(tvb(0, 4):ipv4()) .. ":" .. port
        if port == 0 then
            port_item:add_proto_expert_info(e.no_server)
            server = "no server"
        end
        pinfo.cols.info = "Resolve reply " .. server
        tree:append_text(", Resolve reply " .. server)
    else
        tree:add_proto_expert_info(e.bad_length)
        pinfo.cols.info = "Directory datagram of " .. length .. " bytes"
    end
    return length
end

function ens.dissector(tvb, pinfo, root)
    if pinfo.port_type == 3 then  -- PT_UDP
        return dissect_udp(tvb, pinfo, root)
    end
    return dissect_tcp(tvb, pinfo, root)
end

DissectorTable.get("tcp.port"):add(4000, ens)
DissectorTable.get("udp.port"):add(8008, ens)
DissectorTable.get("udp.port"):add(8002, ens)
