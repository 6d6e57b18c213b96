// The authhash management page and the station details form it shares with
// the directory's answer to a check.
#include "admin/adminPages.h"

#include "config/config.h"
#include "platform/escape.h"
#include "platform/stringUtil.h"

#include <cctype>

using uniString::utf8;

namespace adminPages {

namespace {

// Lives in this file's unnamed namespace, so it does not clash with the helper of the same name in
// the other page file.
utf8 number(long long value)
{
    return utf8(toString(value));
}

// The id "hide" is shared by several rows on purpose: send() in the script collects them with
// querySelectorAll, which returns every match, and hides them once the form is posted. A row that
// must stay visible passes false. Label and cells go in as markup.
utf8 detailRow(const char *label, const utf8 &cells, bool hidden = true)
{
    return utf8("<tr") + (hidden ? " id=\"hide\"" : "") + "><td class=\"ent\" valign=\"top\">" + label + "</td><td>"
           + cells + "</td></tr>";
}

// Holds the value that is posted, while the visible list beside it only offers choices. The
// script's change handlers copy a choice into this field, so an earlier value survives when a list
// cannot be loaded. The name serves as the id too, because the script finds fields by id.
utf8 hiddenInput(const char *name, const utf8 &value)
{
    return utf8("<input type=\"hidden\" id=\"") + name + "\" name=\"" + name + "\" value=\"" + escapeEntities(value)
           + "\">";
}

// The single option is needed: when a fetch fails, the script writes "Not available" into
// options[0]. Its empty value also makes valid() refuse the form as long as a required list has no
// choice.
utf8 loadingList(const char *id)
{
    return utf8("<select id=\"") + id + "\"><option value=\"\">Loading...</option></select>";
}

// The directory's host name inside a script's string: only the bytes a
// host name or address can hold.
utf8 hostForScript(const utf8 &host)
{
    utf8 kept;
    // The loop variable is unsigned because isalnum is undefined for negative values, which bytes
    // above 127 would give as a signed char. Quotes, backslashes, slashes and angle brackets are
    // dropped rather than replaced: a"b/c becomes abc. Brackets and colons stay for numeric IPv6
    // addresses.
    for (const unsigned char c : host)
        if (std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']')
            kept += c;
    return kept;
}

// The page's script: the directory's lists (JSON arrays of {value, label}),
// the checks of the form, its post, and the polling for the outcome. Every
// message is set as text: the answers carry what the directory said, and
// the directory is reached over plain HTTP. Only the check's rows, which
// this server builds with every value escaped, go in as markup.
constexpr char pageScript[] = R"JS(
function el(id){return document.getElementById(id);}
var pass=new URLSearchParams(location.search).get("pass");
function withPass(u){return pass?u+"&pass="+encodeURIComponent(pass):u;}
var current=0,updating=false,dots=0,timer=null;
function say(text,withLink){var s=el("status");if(!s)return;s.textContent="";
 String(text).split("\n").forEach(function(line,i){if(i)s.appendChild(document.createElement("br"));
  s.appendChild(document.createTextNode(line));});
 if(!withLink)return;var a=document.createElement("a");a.href="admin.cgi?sid=0";
 a.textContent="Click here to return to the Administrator Summary.";s.appendChild(document.createTextNode(" "));s.appendChild(a);}
function plain(fragment){return new DOMParser().parseFromString(String(fragment).replace(/<br\s*\/?>/gi,"\n"),
 "text/html").body.textContent;}
function fill(sel,list,chosen){if(!sel)return;sel.innerHTML="";sel.add(new Option("Select...",""));
 list.forEach(function(e){sel.add(new Option(e.label,e.value,e.value==chosen,e.value==chosen));});}
function load(path,sel,chosen,then){if(!sel)return;
 fetch(directory+path).then(function(r){return r.json();}).then(function(list){fill(sel,list,chosen);if(then)then();})
 .catch(function(){sel.options[0].text="Not available";});}
function secondary(){var p=el("primarygenre");if(!p||!p.value)return;
 load("authutil_secondarygenre?genre="+encodeURIComponent(p.value),el("secondarygenre"),el("genre").value);}
function lists(){if(!el("genre"))return;
 fetch(directory+"authutil_parentgenre?genre="+encodeURIComponent(el("genre").value)).then(function(r){return r.json();})
 .then(function(p){load("authutil_primarygenre",el("primarygenre"),p.value,secondary);})
 .catch(function(){load("authutil_primarygenre",el("primarygenre"),"",secondary);});
 load("authutil_country",el("country"),el("countryiso").value,states);
 load("authutil_states",el("state"),el("stateiso").value);
 load("authutil_languages",el("language"),el("langid").value);
 el("primarygenre").onchange=secondary;
 el("secondarygenre").onchange=function(){el("genre").value=this.value;};
 el("country").onchange=function(){el("countryiso").value=this.value;states();};
 el("state").onchange=function(){el("stateiso").value=this.value;};
 el("language").onchange=function(){el("langid").value=this.value;};}
function states(){var row=el("staterow");if(row)row.style.display=el("countryiso").value=="US"?"":"none";}
function helpPrivate(){alert("A private primary server is listed in the directory only for its own relays.");}
function fail(status,text){if(timer)clearTimeout(timer);
 say(status==0?"Error Code: 0 - the server did not answer. Check that it is running."
  :"Error Code: "+status+" "+plain(text),true);}
function finished(){var text=action==0?"Authhash was created and saved to the configuration file. You may need to wait up to 10 minutes for the authhash to be seen on all YP servers."
 :action==2?"Authhash was removed.":"Authhash was updated. You may need to wait up to 10 minutes for the changes to be seen on all YP servers.";
 say(text,true);}
function showRows(rows){el("details").innerHTML=rows;current=1;lists();}
function poll(){dots=(dots+1)%20;say("Processing"+".".repeat(dots)+"\nThis may take a while.");
 var x=new XMLHttpRequest();x.open("GET",withPass("admin.cgi?sid="+sid+"&mode=processing&tempid="+tempIds[current]));
 x.onload=function(){if(x.status==666){timer=setTimeout(poll,250+Math.floor(Math.random()*250));return;}
  if(x.status==200){finished();return;}
  if(x.status==668&&action==1&&!updating){showRows(x.responseText);return;}
  fail(x.status,x.responseText);};
 x.onerror=function(){fail(0,"");};x.send();}
function valid(){var checks=[["stationname","Enter Station Name."],["primarygenre","Select a genre."],
 ["secondarygenre","Select a sub-genre."],["country","Select a country."],["language","Select a language."]];
 for(var i=0;i<checks.length;i++){var f=el(checks[i][0]);if(!f||!f.value){alert(checks[i][1]);return false;}}return true;}
function send(){if(!valid())return false;
 var names=["stationname","description","genre","keywords","website","countryiso","stateiso","langid"];
 var body=names.map(function(n){return n+"="+encodeURIComponent(el(n).value);});
 if(el("private").checked)body.push("private=1");
 updating=action==1;
 var x=new XMLHttpRequest();
 x.open("POST",withPass("admin.cgi?sid="+sid+"&mode="+(action==0?"createauthhash":"updateauthhash")+"&tempid="+tempIds[current]));
 x.setRequestHeader("Content-Type","application/x-www-form-urlencoded; charset=UTF-8");
 x.onloadend=function(){};x.send(body.join("&"));
 var hide=document.querySelectorAll("#hide");for(var i=0;i<hide.length;i++)hide[i].style.display="none";
 timer=setTimeout(poll,250);return false;}
if(action==0){lists();states();}else{poll();}
)JS";

} // namespace

// Serves two ways into the page: authhashPage puts the rows into the creation form, and for an
// update they arrive as the answer to a poll, which showRows sets as markup. For that reason each
// value is escaped here. The ids are a contract with the script: send() reads fields such as
// stationname, keywords and langid by id, and a renamed one would stop it with an error.
utf8 stationDetailRows(const stationDetails &d, const char *submitLabel)
{
    // The state row is written out by hand because it needs the id "staterow", by which states()
    // shows it only while the country is US. The private box is ticked only when the flag is
    // exactly "1"; the script looks at the tick, not at the value. The last row is passed as not
    // hidden since it holds the status text, which must remain readable after the form is sent.
    return detailRow("Station Name", "<input type=\"text\" id=\"stationname\" name=\"stationname\" size=\"50\" "
                                     "maxlength=\"100\" value=\"" + escapeEntities(d.stationName) + "\">")
           + detailRow("Description", "<textarea id=\"description\" name=\"description\" cols=\"50\" rows=\"3\">"
                                          + escapeEntities(d.description) + "</textarea>")
           + detailRow("Genre", hiddenInput("genre", d.genre) + loadingList("primarygenre") + " "
                                    + loadingList("secondarygenre"))
           + detailRow("Keywords", "<input type=\"text\" id=\"keywords\" name=\"keywords\" size=\"50\" value=\""
                                       + escapeEntities(d.keywords) + "\">")
           + detailRow("Website", "<input type=\"text\" id=\"website\" name=\"website\" size=\"50\" value=\""
                                      + escapeEntities(d.website) + "\">")
           + detailRow("Country", hiddenInput("countryiso", d.countryIso) + loadingList("country"))
           + "<tr id=\"staterow\"><td class=\"ent\" valign=\"top\">State</td><td>" + hiddenInput("stateiso", d.stateIso)
           + loadingList("state") + "</td></tr>"
           + detailRow("Language", hiddenInput("langid", d.langId) + loadingList("language"))
           + detailRow("Make Primary<br>Server Private",
                       "<input type=\"checkbox\" id=\"private\" name=\"private\" value=\"" + escapeEntities(d.privateFlag)
                           + "\"" + (d.privateFlag == "1" ? " checked=\"true\"" : "")
                           + "> <input type=\"button\" value=\"?\" onclick=\"helpPrivate()\">")
           + detailRow("", utf8("<span id=\"status\"></span><input type=\"button\" value=\"") + submitLabel
                               + "\" onclick=\"send()\"> <input type=\"button\" value=\"Cancel\" "
                                 "onclick=\"location.href='admin.cgi?sid=0'\">",
                       false);
}

// The action steers the script. With 0 it loads the lists and waits for the form, then posts and
// polls with tempId. With 1 it polls tempId at once; status 668 brings the details, after which
// the post and later polls use tempId2. With 2 it polls tempId until the outcome is known. Status
// 666 makes it ask again after 250 to 499 milliseconds, and 200 ends it with the success text.
utf8 authhashPage(std::uint32_t streamId, int action, const utf8 &tempId, const utf8 &tempId2,
                  const stationDetails &prefill)
{
    const utf8 notice = "<p>Creating an authhash locks it to the address of the server that registers it.</p>";
    // Without a form the page starts with just a status cell for the progress text. When showRows
    // replaces the inside of "details", that cell goes too, and the new rows bring their own
    // element with the id "status", so say() keeps finding one.
    const utf8 content = action == 0
                             ? notice + "<form id=\"processing\" method=\"GET\" onsubmit=\"return send()\"><table>"
                                   + stationDetailRows(prefill, "Create Authhash") + "</table></form>"
                             : notice + "<table id=\"details\"><tr><td id=\"status\"></td></tr></table>";
    // Defines the variables that pageScript uses but does not declare: sid, action, tempIds and
    // directory. For stream 3 and action 1 it begins "var sid=3,action=1,tempIds=[". The directory
    // address ends with a slash because the script appends bare names such as authutil_country.
    // Only the host is filtered; both ids go between the quotes as given.
    const utf8 settings = "var sid=" + number(streamId) + ",action=" + number(action) + ",tempIds=[\"" + tempId
                          + "\",\"" + tempId2 + "\"],directory=\"http://" + hostForScript(g_config.ypAddr()) + ":"
                          + number(g_config.ypPort()) + "/\";";
    // Uses the head with its own navigation, because the links of pageStart belong to the pages of
    // one stream.
    const utf8 start = customPageStart("Tarnwell Authhash Management", "Authhash Management",
                                       navigationLink("index.html", "Logout&nbsp;"));
    // The order is fixed. The content comes first, since the last line of the script looks up
    // elements at once; the settings come before pageScript, which reads them as soon as it runs.
    return htmlResponse(start + content + "<script type=\"text/javascript\">" + settings + pageScript + "</script>"
                            + pageEnd,
                        false);
}

} // namespace adminPages
